/*
 * Declares the store payloads: two query structs turned into maps for a request's URL, and two row
 * structs decoded from the listings. It also declares the reply types that wrap a list of rows in
 * QuillMarshHttpResponsePayload.
 */
#pragma once

#include "online/QuillMarshHttpResponsePayload.h"

#include <QList>
#include <QMetaType>
#include <QString>
#include <QVariantMap>
#include <optional>

namespace quillmarsh {

// Query of GET "/rest/program"; absent members send no pair.
struct QuillMarshProgramRequestPayload {
    std::optional<QString> programUuid;
    // Sent only when set; the view model passes a limit and 0 for start.
    std::optional<qint64> limit;
    std::optional<qint64> start;
    // Set only for a search, to the search text.
    std::optional<QString> searchText;
    QVariantMap toDictionary() const;
};

// Query of GET "/rest/programRecommendation".
struct QuillMarshProgramRecommendationRequestPayload {
    std::optional<QString> recommendationUuid;
    std::optional<qint64> limit;
    std::optional<qint64> start;
    QVariantMap toDictionary() const;
};

// One program of the store.
struct QuillMarshProgramResponseDataPayload {
    QString programUuid;
    QString programTitle;
    QString programDescription;
    QString programIcon;
    QString programDownloadKey;
    QString programAuthor;
    // Kept as the text the store sent; nothing here parses it.
    QString createAt;
    QString updateAt;

    static QuillMarshProgramResponseDataPayload fromJson(const QJsonValue& v, const QString& path = QString());
    QJsonValue toJson() const;
};

// One recommendation; its identity is recommendationUuid.
struct QuillMarshProgramRecommendationResponseDataPayload {
    QString recommendationUuid;
    QString programUuid;
    QString programTitle;
    QString programDescription;
    QString programIcon;
    QString programAuthor;
    QString programDownloadKey;
    QString coverImageKey;
    QString createAt;
    QString updateAt;

    // Returns recommendationUuid, not programUuid.
    QString id() const { return recommendationUuid; }
    static QuillMarshProgramRecommendationResponseDataPayload fromJson(const QJsonValue& v,
                                                                      const QString& path = QString());
    QJsonValue toJson() const;
    // Compares all ten members, not just the identity.
    bool operator==(const QuillMarshProgramRecommendationResponseDataPayload&) const = default;
};

using QuillMarshProgramResponsePayload = QuillMarshHttpResponsePayload<QList<QuillMarshProgramResponseDataPayload>>;
using QuillMarshProgramRecommendationResponsePayload =
    QuillMarshHttpResponsePayload<QList<QuillMarshProgramRecommendationResponseDataPayload>>;

} // namespace quillmarsh

// Lets each row type be held in a QVariant.
Q_DECLARE_METATYPE(quillmarsh::QuillMarshProgramResponseDataPayload)
Q_DECLARE_METATYPE(quillmarsh::QuillMarshProgramRecommendationResponseDataPayload)
