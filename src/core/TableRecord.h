#pragma once

#include <QByteArray>
#include <QJsonValue>
#include <QList>
#include <QString>
#include <QStringList>
#include <QUuid>

namespace quillmarsh {

struct TableColumnRecord {
    QString id = QUuid::createUuid().toString(QUuid::WithoutBraces).toUpper();
    QString title;

    static TableColumnRecord fromJson(const QJsonValue& v, const QString& path = QString());
    QJsonValue toJson() const;
    bool operator==(const TableColumnRecord&) const = default;
};

// Cells are matched to columns by position; every cell is text.
struct TableRowRecord {
    QString id = QUuid::createUuid().toString(QUuid::WithoutBraces).toUpper();
    QStringList values;

    static TableRowRecord fromJson(const QJsonValue& v, const QString& path = QString());
    QJsonValue toJson() const;
    bool operator==(const TableRowRecord&) const = default;
};

// A read-only table a script shows to the user.
struct TableRecord {
    QString id = QUuid::createUuid().toString(QUuid::WithoutBraces).toUpper();
    QString title;
    QList<TableColumnRecord> columns;
    QList<TableRowRecord> rows;

    // Throw DecodingError on the first violation; nothing is partly kept.
    static TableRecord fromJson(const QJsonValue& v, const QString& path = QString());
    static TableRecord fromData(const QByteArray& data);
    QJsonValue toJson() const;
    QByteArray toData() const;
    bool operator==(const TableRecord&) const = default;
};

} // namespace quillmarsh
