#pragma once

#include <QByteArray>
#include <QJsonArray>
#include <QJsonObject>
#include <QJsonValue>
#include <QList>
#include <QString>
#include <QStringList>
#include <exception>
#include <optional>
#include <string>

namespace quillmarsh {

// A failed read: the member path (for example "statements[0].params[1].dataType")
// and what was wrong there. The first violation fails the whole document.
class DecodingError : public std::exception {
public:
    // What went wrong: a value of the wrong JSON type, a null where a value is
    // required, a missing key, or data that is not (valid) JSON at all.
    enum class Kind { typeMismatch, valueNotFound, keyNotFound, dataCorrupted };

    DecodingError(QString path, QString description, Kind kind = Kind::dataCorrupted);
    Kind kind() const { return m_kind; }
    const QString& path() const { return m_path; }
    const QString& description() const { return m_description; }
    static QString kindName(Kind kind);
    // kind(path: "a.b[0]", "description")
    QString fullDescription() const;
    const char* what() const noexcept override { return m_what.c_str(); }

private:
    Kind m_kind;
    QString m_path;
    QString m_description;
    std::string m_what;
};

// A failed write, for example a non-finite number that JSON cannot hold.
class EncodingError : public std::exception {
public:
    EncodingError(QString path, QString description);
    const QString& path() const { return m_path; }
    const QString& description() const { return m_description; }
    const char* what() const noexcept override { return m_what.c_str(); }

private:
    QString m_path;
    QString m_description;
    std::string m_what;
};

// Strict readers for record members: a missing or null required member fails,
// a missing or null optional member is absent.
namespace json {

QString join(const QString& path, const QString& key);
QString index(const QString& path, qsizetype i);

QJsonObject object(const QJsonValue& v, const QString& path);
QJsonArray array(const QJsonValue& v, const QString& path);
QString string(const QJsonValue& v, const QString& path);
double number(const QJsonValue& v, const QString& path);
qint64 integer(const QJsonValue& v, const QString& path);
bool boolean(const QJsonValue& v, const QString& path);
QByteArray base64(const QJsonValue& v, const QString& path);
QStringList stringList(const QJsonValue& v, const QString& path);

// The member's value, failing when it is missing or null.
QJsonValue required(const QJsonObject& o, const QString& key, const QString& path);
// The member's value, or nothing when it is missing or null.
std::optional<QJsonValue> optional(const QJsonObject& o, const QString& key);

// A finite number as JSON; throws EncodingError otherwise.
QJsonValue finite(double v, const QString& path);

// Reads a one-member enumeration object ({"all":{}}): only members named
// after a case count, and exactly one must.
QString singleCase(const QJsonValue& v, const QStringList& caseNames, const QString& enumName, const QString& path);
QJsonObject singleCaseObject(const QString& caseName);

// Required string and number members, read with the member's path.
inline QString stringMember(const QJsonObject& o, const QString& key, const QString& path) {
    return string(required(o, key, path), join(path, key));
}
inline double numberMember(const QJsonObject& o, const QString& key, const QString& path) {
    return number(required(o, key, path), join(path, key));
}

// A required member holding an array of records read with T::fromJson.
template <typename T>
QList<T> records(const QJsonObject& o, const QString& key, const QString& path) {
    const QString listPath = join(path, key);
    const QJsonArray a = array(required(o, key, path), listPath);
    QList<T> out;
    out.reserve(a.size());
    for (qsizetype i = 0; i < a.size(); ++i)
        out << T::fromJson(a.at(i), index(listPath, i));
    return out;
}

// An array of records written with toJson().
template <typename T>
QJsonArray toArray(const QList<T>& list) {
    QJsonArray a;
    for (const T& e : list)
        a.append(e.toJson());
    return a;
}

QByteArray toCompactJson(const QJsonValue& v);
QJsonValue parse(const QByteArray& data);

} // namespace json
} // namespace quillmarsh
