#pragma once

#include <QByteArray>
#include <QJsonValue>
#include <QList>
#include <QString>
#include <optional>

namespace quillmarsh {

// One choice of an options field: what the user sees and what is stored.
struct InputFieldOption {
    QString text;
    QString val;

    static InputFieldOption fromJson(const QJsonValue& v, const QString& path = QString());
    QJsonValue toJson() const;
    bool operator==(const InputFieldOption&) const = default;
};

// The kind of a form item and its label; JSON: {"<case>": {values}}.
struct InputFieldType {
    enum class Case { text, options, toggle };

    Case kind = Case::text;
    QString title;
    // Only for Case::options.
    QList<InputFieldOption> options;

    static InputFieldType text(const QString& title) { return {Case::text, title, {}}; }
    static InputFieldType choice(const QString& title, const QList<InputFieldOption>& options) {
        return {Case::options, title, options};
    }
    static InputFieldType toggle(const QString& title) { return {Case::toggle, title, {}}; }

    static QString caseName(Case c);
    static InputFieldType fromJson(const QJsonValue& v, const QString& path = QString());
    QJsonValue toJson() const;
    bool operator==(const InputFieldType&) const = default;
};

// One input field. Both answers travel with every item; the dialog changes
// only the one its kind binds.
struct FormItemRecord {
    QString id;
    QString key;
    InputFieldType type;
    QString val;
    bool boolVal = false;

    static FormItemRecord fromJson(const QJsonValue& v, const QString& path = QString());
    QJsonValue toJson() const;
    bool operator==(const FormItemRecord&) const = default;
};

struct FormSectionRecord {
    QString id;
    QString key;
    std::optional<QString> header;
    std::optional<QString> footer;
    QList<FormItemRecord> items;

    static FormSectionRecord fromJson(const QJsonValue& v, const QString& path = QString());
    QJsonValue toJson() const;
    bool operator==(const FormSectionRecord&) const = default;
};

// A form a script shows to the user; read from and written back to JSON text.
struct FormRecord {
    QString id;
    QString key;
    QString title;
    QList<FormSectionRecord> sections;

    // Throw DecodingError on the first violation; nothing is partly kept.
    static FormRecord fromJson(const QJsonValue& v, const QString& path = QString());
    static FormRecord fromData(const QByteArray& data);
    QJsonValue toJson() const;
    // Compact UTF-8 JSON.
    QByteArray toData() const;
    bool operator==(const FormRecord&) const = default;
};

} // namespace quillmarsh
