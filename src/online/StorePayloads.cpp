/*
 * Converts the store's query structs to key-value maps and its row structs to and from JSON
 * objects. Query maps are filled through insertIf, so an unset member leaves no key at all. Rows
 * are read by pairing each JSON key with the member it fills and handing the list to
 * json::requiredStrings. They are written back with exactly the same keys, so toJson output reads
 * back through fromJson.
 */
#include "online/StorePayloads.h"

#include <QJsonObject>

namespace quillmarsh {

namespace {
// Takes the optional's value type from the call, so qint64 members become integer variants and
// QString members become string variants.
template <typename T>
void insertIf(QVariantMap& map, const char* key, const std::optional<T>& value) {
    if (value)
        map.insert(key, QVariant::fromValue(*value));
}
} // namespace

QVariantMap QuillMarshProgramRequestPayload::toDictionary() const {
    // QVariantMap is ordered by key, so the map lists "limit", "programUuid", "searchText",
    // "start" whatever the insert order below.
    QVariantMap map;
    insertIf(map, "programUuid", programUuid);
    insertIf(map, "limit", limit);
    insertIf(map, "start", start);
    insertIf(map, "searchText", searchText);
    return map;
}

QVariantMap QuillMarshProgramRecommendationRequestPayload::toDictionary() const {
    QVariantMap map;
    insertIf(map, "recommendationUuid", recommendationUuid);
    insertIf(map, "limit", limit);
    insertIf(map, "start", start);
    return map;
}

QuillMarshProgramResponseDataPayload QuillMarshProgramResponseDataPayload::fromJson(const QJsonValue& v,
                                                                                    const QString& path) {
    QuillMarshProgramResponseDataPayload row;
    // The JSON value is first taken as an object under the same path, and every member here is a
    // string; dates stay as the text sent.
    json::requiredStrings(json::object(v, path), path,
                          {{"programUuid", &row.programUuid},
                           {"programTitle", &row.programTitle},
                           {"programDescription", &row.programDescription},
                           {"programIcon", &row.programIcon},
                           {"programDownloadKey", &row.programDownloadKey},
                           {"programAuthor", &row.programAuthor},
                           {"createAt", &row.createAt},
                           {"updateAt", &row.updateAt}});
    return row;
}

QJsonValue QuillMarshProgramResponseDataPayload::toJson() const {
    // Uses the same eight keys that fromJson reads.
    return QJsonObject{{"programUuid", programUuid},         {"programTitle", programTitle},
                       {"programDescription", programDescription}, {"programIcon", programIcon},
                       {"programDownloadKey", programDownloadKey}, {"programAuthor", programAuthor},
                       {"createAt", createAt},               {"updateAt", updateAt}};
}

QuillMarshProgramRecommendationResponseDataPayload
QuillMarshProgramRecommendationResponseDataPayload::fromJson(const QJsonValue& v, const QString& path) {
    QuillMarshProgramRecommendationResponseDataPayload row;
    // Reads ten keys, including recommendationUuid and coverImageKey, which program rows lack.
    json::requiredStrings(json::object(v, path), path,
                          {{"recommendationUuid", &row.recommendationUuid},
                           {"programUuid", &row.programUuid},
                           {"programTitle", &row.programTitle},
                           {"programDescription", &row.programDescription},
                           {"programIcon", &row.programIcon},
                           {"programAuthor", &row.programAuthor},
                           {"programDownloadKey", &row.programDownloadKey},
                           {"coverImageKey", &row.coverImageKey},
                           {"createAt", &row.createAt},
                           {"updateAt", &row.updateAt}});
    return row;
}

QJsonValue QuillMarshProgramRecommendationResponseDataPayload::toJson() const {
    // Mirrors fromJson key for key.
    return QJsonObject{{"recommendationUuid", recommendationUuid}, {"programUuid", programUuid},
                       {"programTitle", programTitle},             {"programDescription", programDescription},
                       {"programIcon", programIcon},               {"programAuthor", programAuthor},
                       {"programDownloadKey", programDownloadKey}, {"coverImageKey", coverImageKey},
                       {"createAt", createAt},                     {"updateAt", updateAt}};
}

} // namespace quillmarsh
