/*
 * Builds the store's replies: JSON envelopes of the form {code, data} or {code, error: {message}},
 * a success whose data is already JSON text, a reply viewing shared kept bytes, and raw bytes of
 * any type. Every envelope reply is typed application/json and starts with no extra headers and no
 * streamed source. The json helper writes a UTC time as quoted fixed-width text straight into an
 * output buffer.
 */
#include "service/StoreReply.h"

#include "service/StoreError.h"

#include <QDateTime>
#include <QJsonDocument>
#include <QJsonObject>

namespace quillmarsh {

namespace {

const QByteArray jsonType = QByteArrayLiteral("application/json");

StoreReply envelope(int httpStatus, const QJsonObject& object)
{
    return StoreReply{httpStatus, jsonType, QJsonDocument(object).toJson(QJsonDocument::Compact), {}, {}};
}

} // namespace

StoreReply StoreReply::success(const QJsonValue& data)
{
    QJsonObject object{{QStringLiteral("code"), 200}};
    // Only an undefined value leaves "data" out.
    if (!data.isUndefined())
        object.insert(QStringLiteral("data"), data);
    return envelope(200, object);
}

StoreReply StoreReply::failure(qint64 code, const QString& message)
{
    int status = 500;
    // notAuthorized gives 401, codes 400 to 599 pass through, and anything else becomes 500: 409
    // gives 409, 1234 gives 500.
    if (code == StoreError::notAuthorized)
        status = 401;
    else if (code >= 400 && code < 600)
        status = int(code);
    return envelope(status, QJsonObject{{QStringLiteral("code"), code},
                                        {QStringLiteral("error"), QJsonObject{{QStringLiteral("message"), message}}}});
}

StoreReply StoreReply::successWithJson(const QByteArray& dataJson)
{
    QByteArray body;
    // The 19-byte prefix plus the closing brace make the 20.
    body.reserve(dataJson.size() + 20);
    body.append("{\"code\":200,\"data\":").append(dataJson).append('}');
    return StoreReply{200, jsonType, body, {}, {}};
}

StoreReply StoreReply::keptBody(std::shared_ptr<const QByteArray> body)
{
    // fromRawData copies nothing, so the view stays valid only while `kept` owns the bytes; it is
    // taken before `body` is moved.
    const QByteArray view = QByteArray::fromRawData(body->constData(), body->size());
    return StoreReply{200, jsonType, view, {}, {}, std::move(body)};
}

StoreReply StoreReply::bytes(const QByteArray& contentType, const QByteArray& body, int httpStatus)
{
    return StoreReply{httpStatus, contentType, body, {}, {}};
}

namespace json {

void appendTime(QByteArray& out, qint64 ms)
{
    // Days to a civil date (proleptic Gregorian), as in H. Hinnant's date algorithms.
    qint64 days = ms >= 0 ? ms / 86400000 : (ms - 86399999) / 86400000;
    const qint64 inDay = ms - days * 86400000;
    // Counts days from 0000-03-01, so each year ends with February and its leap day.
    days += 719468;
    const qint64 era = (days >= 0 ? days : days - 146096) / 146097;
    const qint64 dayOfEra = days - era * 146097;
    const qint64 yearOfEra = (dayOfEra - dayOfEra / 1460 + dayOfEra / 36524 - dayOfEra / 146096) / 365;
    const qint64 dayOfYear = dayOfEra - (365 * yearOfEra + yearOfEra / 4 - yearOfEra / 100);
    const qint64 mp = (5 * dayOfYear + 2) / 153;
    const qint64 day = dayOfYear - (153 * mp + 2) / 5 + 1;
    const qint64 month = mp < 10 ? mp + 3 : mp - 9;
    const qint64 year = yearOfEra + era * 400 + (month <= 2 ? 1 : 0);
    // Four digits cannot hold these years.
    if (year < 0 || year > 9999) {
        // Outside what the fixed form holds: Qt's own text.
        out.append('"').append(QDateTime::fromMSecsSinceEpoch(ms, Qt::UTC).toString(Qt::ISODateWithMs).toUtf8()).append('"');
        return;
    }
    // A quote, 24 characters of time, and a quote.
    char text[26];
    auto put = [&text](int at, qint64 value, int width) {
        for (int i = width - 1; i >= 0; --i, value /= 10)
            text[at + i] = char('0' + value % 10);
    };
    text[0] = '"';
    put(1, year, 4);
    text[5] = '-';
    put(6, month, 2);
    text[8] = '-';
    put(9, day, 2);
    text[11] = 'T';
    put(12, inDay / 3600000, 2);
    text[14] = ':';
    put(15, inDay / 60000 % 60, 2);
    text[17] = ':';
    put(18, inDay / 1000 % 60, 2);
    text[20] = '.';
    put(21, inDay % 1000, 3);
    text[24] = 'Z';
    text[25] = '"';
    out.append(text, sizeof text);
}

} // namespace json

} // namespace quillmarsh
