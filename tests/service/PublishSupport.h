#pragma once

#include "StoreTestSupport.h"

#include <QJsonDocument>
#include <QJsonObject>

namespace quillmarsh::test {

// Publishes an uploaded document (by its key) at the store `base` as a new
// entry, or as the new version of entry `uuid`; answers the entry's id.
inline QString publishDownloadKey(const QUrl& base, const QByteArray& token, const QString& key,
                                  const QString& uuid = {})
{
    QJsonObject body{{"programTitle", "Large"}, {"programDescription", ""}, {"programIcon", ""},
                     {"programDownloadKey", key}};
    if (!uuid.isEmpty())
        body.insert("programUuid", uuid);
    QUrl url = base;
    url.setPath(QStringLiteral("/rest/program"));
    const HttpReply reply = httpRequest("POST", url, token, QJsonDocument(body).toJson(QJsonDocument::Compact),
                                        "application/json");
    EXPECT_EQ(reply.code(), 200) << reply.body.left(300).toStdString();
    return reply.data().toObject().value("programUuid").toString();
}

} // namespace quillmarsh::test
