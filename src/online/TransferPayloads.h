/*
 * Declares the data parts of the store's REST replies and the body of the entry post. Each reply's
 * data type is wrapped in QuillMarshHttpResponsePayload, which stands for the whole reply. The
 * reply structs build themselves with fromJson, whose path defaults to empty. The post body goes
 * the other way, through toJson.
 */
#pragma once

#include "online/QuillMarshHttpResponsePayload.h"

#include <QList>
#include <QString>
#include <optional>

namespace quillmarsh {

// data of the reply to POST "/rest/programBinary".
struct QuillMarshUploadProgramResponseDataPayload {
    QString downloadKey;
    static QuillMarshUploadProgramResponseDataPayload fromJson(const QJsonValue& v, const QString& path = QString());
};
using QuillMarshUploadProgramResponsePayload = QuillMarshHttpResponsePayload<QuillMarshUploadProgramResponseDataPayload>;

// Body of POST "/rest/program": programUuid only for an id the store issued.
struct QuillMarshProgramPostPaylaod {
    QString programTitle;
    QString programDescription;
    QString programIcon;
    QString programDownloadKey;
    // Empty means no programUuid key in the JSON at all. createEntry fills it only when isStoreId
    // accepts the program's id.
    std::optional<QString> programUuid;
    QJsonValue toJson() const;
};

struct QuillMarshProgramPostResponseDataPaylaod {
    QString programUuid;
    QString programDownloadKey;
    static QuillMarshProgramPostResponseDataPaylaod fromJson(const QJsonValue& v, const QString& path = QString());
};
using QuillMarshProgramPostResponsePaylaod = QuillMarshHttpResponsePayload<QuillMarshProgramPostResponseDataPaylaod>;

// data of the reply to GET "/rest/programBinary".
struct QuillMarshUploadGetProgramDownloadUrlResponseDataPayload {
    // This is not checked here. download() refuses a text that does not parse strictly as an
    // absolute http or https URL.
    QString downloadUrl;
    static QuillMarshUploadGetProgramDownloadUrlResponseDataPayload fromJson(const QJsonValue& v,
                                                                            const QString& path = QString());
};
using QuillMarshGetDownlaodProgramUrlResponsePayload =
    QuillMarshHttpResponsePayload<QuillMarshUploadGetProgramDownloadUrlResponseDataPayload>;

// One public profile of GET "/rest/user".
struct QuillMarshUserPostResponseDataPayload {
    // The reply carries a list of these, and fetchUserProfile answers only its first element. It
    // throws when the list is missing or empty.
    QString localId;
    QString userUuid;
    QString displayName;
    QString photoUrl;
    static QuillMarshUserPostResponseDataPayload fromJson(const QJsonValue& v, const QString& path = QString());
};
using QuillMarshUserPostResponsePayload = QuillMarshHttpResponsePayload<QList<QuillMarshUserPostResponseDataPayload>>;

} // namespace quillmarsh
