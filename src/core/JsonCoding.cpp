/*
 * Defines the decoding and encoding errors and the json helpers that the record types decode and
 * encode through. The typed readers throw typeMismatch with a dotted path, such as
 * "sections[1].id", built by join and index. Key lookups tell a missing key from a null one. Other
 * helpers cover strict Base64, objects holding exactly one enum case, and compact output of any
 * value. parse reads JSON text and retries once when numbers too small for a double are the only
 * obstacle.
 */
#include "core/JsonCoding.h"

#include <QJsonDocument>
#include <QJsonParseError>
#include <cerrno>
#include <algorithm>
#include <locale.h>
#include <cmath>
#include <cstdlib>
#include <string>

namespace quillmarsh {

DecodingError::DecodingError(QString path, QString description, Kind kind)
    : m_kind(kind), m_path(std::move(path)), m_description(std::move(description)) {
    // The message is "path: description", or only the description at the root path, kept as a
    // std::string.
    m_what = (m_path.isEmpty() ? m_description : m_path + QStringLiteral(": ") + m_description).toStdString();
}

QString DecodingError::kindName(Kind kind) {
    switch (kind) {
    case Kind::typeMismatch: return QStringLiteral("typeMismatch");
    case Kind::valueNotFound: return QStringLiteral("valueNotFound");
    case Kind::keyNotFound: return QStringLiteral("keyNotFound");
    case Kind::dataCorrupted: return QStringLiteral("dataCorrupted");
    }
    return QStringLiteral("dataCorrupted");
}

// Backslashes and quotes are escaped inside the quotes. A missing "id" at path "form", for
// example, reads keyNotFound(path: "form.id", "No value associated with key \"id\".").
QString DecodingError::fullDescription() const {
    const auto quoted = [](QString text) {
        text.replace(QLatin1Char('\\'), QLatin1String("\\\\")).replace(QLatin1Char('"'), QLatin1String("\\\""));
        return QLatin1Char('"') + text + QLatin1Char('"');
    };
    return QStringLiteral("%1(path: %2, %3)").arg(kindName(m_kind), quoted(m_path), quoted(m_description));
}

EncodingError::EncodingError(QString path, QString description)
    : m_path(std::move(path)), m_description(std::move(description)) {
    m_what = (m_path.isEmpty() ? m_description : m_path + QStringLiteral(": ") + m_description).toStdString();
}

namespace json {

namespace {
[[noreturn]] void mismatch(const QString& path, const char* expected) {
    throw DecodingError(path, QStringLiteral("Expected to decode %1 but found something else.").arg(QLatin1String(expected)),
                        DecodingError::Kind::typeMismatch);
}
} // namespace

QString join(const QString& path, const QString& key) {
    // join("", "id") gives "id" and join("form", "id") gives "form.id".
    return path.isEmpty() ? key : path + QLatin1Char('.') + key;
}

QString index(const QString& path, qsizetype i) {
    // index("items", 2) gives "items[2]".
    return path + QStringLiteral("[%1]").arg(i);
}

QJsonObject object(const QJsonValue& v, const QString& path) {
    if (!v.isObject())
        mismatch(path, "Dictionary");
    return v.toObject();
}

QJsonArray array(const QJsonValue& v, const QString& path) {
    if (!v.isArray())
        mismatch(path, "Array");
    return v.toArray();
}

QString string(const QJsonValue& v, const QString& path) {
    if (!v.isString())
        mismatch(path, "String");
    return v.toString();
}

double number(const QJsonValue& v, const QString& path) {
    if (!v.isDouble())
        mismatch(path, "Double");
    return v.toDouble();
}

qint64 integer(const QJsonValue& v, const QString& path) {
    if (!v.isDouble())
        mismatch(path, "Int");
    // toInteger answers its default for non-integral numbers; two defaults tell them apart.
    const qint64 a = v.toInteger(0);
    const qint64 b = v.toInteger(1);
    if (a != b)
        throw DecodingError(path, QStringLiteral("Parsed JSON number <%1> does not fit in Int.").arg(v.toDouble()));
    return a;
}

bool boolean(const QJsonValue& v, const QString& path) {
    if (!v.isBool())
        mismatch(path, "Bool");
    return v.toBool();
}

QByteArray base64(const QJsonValue& v, const QString& path) {
    const QString text = string(v, path);
    // toLatin1 replaces characters outside Latin-1, so converting back and comparing catches them.
    // The length must also be a multiple of 4.
    const QByteArray latin = text.toLatin1();
    // Standard padded Base64 only: no line breaks, no URL alphabet, no missing padding.
    bool ok = latin.size() % 4 == 0 && QString::fromLatin1(latin) == text;
    QByteArray decoded;
    if (ok) {
        auto result = QByteArray::fromBase64Encoding(latin, QByteArray::Base64Encoding | QByteArray::AbortOnBase64DecodingErrors);
        ok = bool(result);
        decoded = result.decoded;
        // Re-encoding must give the input back exactly, which refuses spare nonzero bits. "QR=="
        // decodes to "A", but "A" encodes as "QQ==".
        if (ok && decoded.toBase64() != latin)
            ok = false;
    }
    if (!ok)
        throw DecodingError(path, QStringLiteral("Encountered Data is not valid Base64."));
    return decoded;
}

QStringList stringList(const QJsonValue& v, const QString& path) {
    const QJsonArray a = array(v, path);
    QStringList out;
    out.reserve(a.size());
    // Each element is checked as a string, and an error names its index, e.g. "langs[1]".
    for (qsizetype i = 0; i < a.size(); ++i)
        out << string(a.at(i), index(path, i));
    return out;
}

// A missing key throws keyNotFound and a null value throws valueNotFound, both at path.key.
QJsonValue required(const QJsonObject& o, const QString& key, const QString& path) {
    const auto it = o.constFind(key);
    if (it == o.constEnd())
        throw DecodingError(join(path, key), QStringLiteral("No value associated with key \"%1\".").arg(key),
                            DecodingError::Kind::keyNotFound);
    if (it->isNull())
        throw DecodingError(join(path, key), QStringLiteral("Expected a value for key \"%1\" but found null instead.").arg(key),
                            DecodingError::Kind::valueNotFound);
    return *it;
}

// Absent, null and undefined all give nothing, so callers cannot tell them apart.
std::optional<QJsonValue> optional(const QJsonObject& o, const QString& key) {
    const auto it = o.constFind(key);
    if (it == o.constEnd() || it->isNull() || it->isUndefined())
        return std::nullopt;
    return *it;
}

// JSON has no NaN or infinity, so such a double is refused, naming which kind it was.
QJsonValue finite(double v, const QString& path) {
    if (!std::isfinite(v))
        throw EncodingError(path, QStringLiteral("Unable to encode Double.%1 directly in JSON.")
                                      .arg(std::isnan(v) ? QStringLiteral("nan") : QStringLiteral("infinity")));
    return QJsonValue(v);
}

// Only keys in caseNames are counted. None, or two or more, throws typeMismatch at path. The
// chosen case's value must then be an object, checked at path.case.
QString singleCase(const QJsonValue& v, const QStringList& caseNames, const QString& enumName, const QString& path) {
    const QJsonObject o = object(v, path);
    QString found;
    int count = 0;
    for (auto it = o.constBegin(); it != o.constEnd(); ++it) {
        if (caseNames.contains(it.key())) {
            found = it.key();
            ++count;
        }
    }
    if (count != 1)
        throw DecodingError(path, QStringLiteral("Invalid number of keys found, expected one."),
                            DecodingError::Kind::typeMismatch);
    object(o.value(found), join(path, found));
    Q_UNUSED(enumName);
    return found;
}

QJsonObject singleCaseObject(const QString& caseName) {
    return QJsonObject{{caseName, QJsonObject()}};
}

// QJsonDocument holds only an object or an array. A scalar is therefore wrapped in one, and the
// brackets are cut off, so 5 becomes "[5]" and then "5".
QByteArray toCompactJson(const QJsonValue& v) {
    if (v.isObject())
        return QJsonDocument(v.toObject()).toJson(QJsonDocument::Compact);
    if (v.isArray())
        return QJsonDocument(v.toArray()).toJson(QJsonDocument::Compact);
    // Scalars: wrap in an array and strip the brackets.
    QByteArray a = QJsonDocument(QJsonArray{v}).toJson(QJsonDocument::Compact);
    return a.mid(1, a.size() - 2);
}

namespace {

bool isNumberStart(char c) { return c == '-' || (c >= '0' && c <= '9'); }
bool isNumberPart(char c) { return isNumberStart(c) || c == '+' || c == '.' || c == 'e' || c == 'E'; }

// A number too small for a double, which Qt's parser refuses where simdjson
// reads zero; its sign survives as -0.0.
std::optional<QByteArray> underflowSpelling(const char* begin, const char* end) {
    const std::string token(begin, end);
    if (token.find_first_of("eE") == std::string::npos)
        return std::nullopt;
    static const locale_t cLocale = newlocale(LC_ALL_MASK, "C", locale_t(nullptr));
    char* parsedEnd = nullptr;
    errno = 0;
    const double d = strtod_l(token.c_str(), &parsedEnd, cLocale);
    if (errno != ERANGE || d != 0 || parsedEnd != token.c_str() + token.size())
        return std::nullopt;
    return QByteArray(std::signbit(d) ? "-0.0" : "0");
}

// Spells every underflowing number outside strings as zero, padded with
// spaces so that error offsets still point into the original text.
std::optional<QByteArray> withUnderflowsAsZero(const QByteArray& data) {
    QByteArray out = data;
    bool changed = false;
    bool inString = false;
    char* const first = out.data();
    char* const last = first + out.size();
    for (char* p = first; p < last; ++p) {
        if (inString) {
            if (*p == '\\')
                ++p;
            else if (*p == '"')
                inString = false;
            continue;
        }
        if (*p == '"') {
            inString = true;
            continue;
        }
        if (!isNumberStart(*p))
            continue;
        char* end = p;
        while (end < last && isNumberPart(*end))
            ++end;
        if (const std::optional<QByteArray> zero = underflowSpelling(p, end)) {
            // The token is blanked first and the zero is written at its start, so "1e-400" becomes
            // "0     " and later offsets are unchanged.
            std::fill(p, end, ' ');
            std::copy(zero->begin(), zero->end(), p);
            changed = true;
        }
        // The loop's increment then lands on the first character after the token.
        p = end - 1;
    }
    // Nothing when no token was rewritten, so parse keeps its first error.
    return changed ? std::optional<QByteArray>(std::move(out)) : std::nullopt;
}

} // namespace

QJsonValue parse(const QByteArray& data) {
    QJsonParseError error{};
    QJsonDocument doc = QJsonDocument::fromJson(data, &error);
    // The streaming document reader takes such a number as zero; the tree
    // reads it alike, so whether a document opens never depends on which
    // reader took it.
    if (error.error == QJsonParseError::IllegalNumber)
        if (const std::optional<QByteArray> rewritten = withUnderflowsAsZero(data))
            doc = QJsonDocument::fromJson(*rewritten, &error);
    if (error.error != QJsonParseError::NoError)
        throw DecodingError(QString(), QStringLiteral("The given data was not valid JSON. %1 at offset %2")
                                           .arg(error.errorString()).arg(error.offset));
    if (doc.isObject())
        return doc.object();
    return doc.array();
}

} // namespace json
} // namespace quillmarsh
