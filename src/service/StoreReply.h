#pragma once

#include <QByteArray>
#include <QJsonValue>
#include <QList>
#include <QPair>

namespace quillmarsh {

// A reply of the store: the JSON envelope {code, error?, data?} of every REST
// and account call, or raw bytes (files, images, the snippet page).
struct StoreReply {
    int httpStatus = 200;
    QByteArray contentType;
    QByteArray body;
    QList<QPair<QByteArray, QByteArray>> headers;

    // code 200 with `data` (left out when undefined).
    static StoreReply success(const QJsonValue& data = QJsonValue(QJsonValue::Undefined));
    // The envelope of a failure; the HTTP status follows the code (4010001 → 401).
    static StoreReply failure(qint64 code, const QString& message);
    static StoreReply bytes(const QByteArray& contentType, const QByteArray& body, int httpStatus = 200);
};

} // namespace quillmarsh
