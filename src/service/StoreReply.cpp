#include "service/StoreReply.h"

#include "service/StoreError.h"

#include <QJsonDocument>
#include <QJsonObject>

namespace quillmarsh {

namespace {

const QByteArray jsonType = QByteArrayLiteral("application/json");

StoreReply envelope(int httpStatus, const QJsonObject& object)
{
    return StoreReply{httpStatus, jsonType, QJsonDocument(object).toJson(QJsonDocument::Compact), {}};
}

} // namespace

StoreReply StoreReply::success(const QJsonValue& data)
{
    QJsonObject object{{QStringLiteral("code"), 200}};
    if (!data.isUndefined())
        object.insert(QStringLiteral("data"), data);
    return envelope(200, object);
}

StoreReply StoreReply::failure(qint64 code, const QString& message)
{
    int status = 500;
    if (code == StoreError::notAuthorized)
        status = 401;
    else if (code >= 400 && code < 600)
        status = int(code);
    return envelope(status, QJsonObject{{QStringLiteral("code"), code},
                                        {QStringLiteral("error"), QJsonObject{{QStringLiteral("message"), message}}}});
}

StoreReply StoreReply::bytes(const QByteArray& contentType, const QByteArray& body, int httpStatus)
{
    return StoreReply{httpStatus, contentType, body, {}};
}

} // namespace quillmarsh
