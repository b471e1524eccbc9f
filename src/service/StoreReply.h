#pragma once

#include <QByteArray>
#include <QJsonValue>
#include <QList>
#include <QPair>
#include <QStringView>

#include <memory>

namespace quillmarsh {

class ReplySource;

// A reply of the store: the JSON envelope {code, error?, data?} of every REST
// and account call, or raw bytes (files, images, the snippet page).
struct StoreReply {
    int httpStatus = 200;
    QByteArray contentType;
    QByteArray body;
    QList<QPair<QByteArray, QByteArray>> headers;
    // A body read as it is sent, in place of `body` (a large document).
    std::shared_ptr<ReplySource> source = {};
    // The bytes `body` views when it is a kept page's: shared with the cache
    // and with other replies. Shared through this pointer, whose count is
    // ordered across threads as a Qt buffer's sharers are not seen to be, and
    // held for as long as `body` is used.
    std::shared_ptr<const QByteArray> kept = {};

    // code 200 with `data` (left out when undefined).
    static StoreReply success(const QJsonValue& data = QJsonValue(QJsonValue::Undefined));
    // The envelope of a failure; the HTTP status follows the code (4010001 → 401).
    static StoreReply failure(qint64 code, const QString& message);
    // code 200 with `data` already written as JSON text (which may go on with
    // further members of the envelope: `[...],"name":value`).
    static StoreReply successWithJson(const QByteArray& dataJson);
    // A reply whose body is a whole envelope written before (a kept page),
    // sent from the kept bytes themselves.
    static StoreReply keptBody(std::shared_ptr<const QByteArray> body);
    static StoreReply bytes(const QByteArray& contentType, const QByteArray& body, int httpStatus = 200);
};

// Replies written straight into one buffer, without a JSON tree per row.
namespace json {
// A time in milliseconds since 1970 as "yyyy-MM-ddTHH:mm:ss.zzzZ" (UTC), quoted.
void appendTime(QByteArray& out, qint64 ms);
} // namespace json

} // namespace quillmarsh
