/*
 * Converts the JSON of the store's REST replies into the payload structs, and the body of the
 * entry post into JSON. Each fromJson takes the object at v and fills its string fields from a
 * single json::requiredStrings table, in which each entry pairs a JSON key with the field it sets.
 * path goes unchanged to both json helpers.
 */
#include "online/TransferPayloads.h"

#include <QJsonObject>

namespace quillmarsh {

QuillMarshUploadProgramResponseDataPayload QuillMarshUploadProgramResponseDataPayload::fromJson(const QJsonValue& v,
                                                                                                const QString& path) {
    QuillMarshUploadProgramResponseDataPayload data;
    // upload() passes this key to createEntry, which sends it as the entry's programDownloadKey.
    json::requiredStrings(json::object(v, path), path, {{"downloadKey", &data.downloadKey}});
    return data;
}

QJsonValue QuillMarshProgramPostPaylaod::toJson() const {
    // The four keys are written every time, even when a value is an empty string.
    QJsonObject o{{"programTitle", programTitle},
                  {"programDescription", programDescription},
                  {"programIcon", programIcon},
                  {"programDownloadKey", programDownloadKey}};
    // programUuid is left out of the JSON entirely when it is unset. createEntry sets it only for
    // an id that isStoreId accepts.
    if (programUuid)
        o.insert("programUuid", *programUuid);
    return o;
}

QuillMarshProgramPostResponseDataPaylaod QuillMarshProgramPostResponseDataPaylaod::fromJson(const QJsonValue& v,
                                                                                            const QString& path) {
    QuillMarshProgramPostResponseDataPaylaod data;
    // These two fields become the pair that createEntry answers, in the order (programUuid,
    // programDownloadKey).
    json::requiredStrings(json::object(v, path), path,
                          {{"programUuid", &data.programUuid}, {"programDownloadKey", &data.programDownloadKey}});
    return data;
}

QuillMarshUploadGetProgramDownloadUrlResponseDataPayload
QuillMarshUploadGetProgramDownloadUrlResponseDataPayload::fromJson(const QJsonValue& v, const QString& path) {
    QuillMarshUploadGetProgramDownloadUrlResponseDataPayload data;
    json::requiredStrings(json::object(v, path), path, {{"downloadUrl", &data.downloadUrl}});
    return data;
}

QuillMarshUserPostResponseDataPayload QuillMarshUserPostResponseDataPayload::fromJson(const QJsonValue& v,
                                                                                      const QString& path) {
    QuillMarshUserPostResponseDataPayload data;
    // All four fields stay plain text here, so photoUrl is not parsed as a URL.
    json::requiredStrings(json::object(v, path), path,
                          {{"localId", &data.localId},
                           {"userUuid", &data.userUuid},
                           {"displayName", &data.displayName},
                           {"photoUrl", &data.photoUrl}});
    return data;
}

} // namespace quillmarsh
