#pragma once

#include <QString>
#include <QUrl>

namespace quillmarsh {

// Where the online services are and how long their exchanges may stall.
// Base URLs come from QUILLMARSH_REST_URL, QUILLMARSH_WEB_URL and
// QUILLMARSH_IMAGE_URL, defaulting to the local store of `make run`.
class OnlineSettings {
public:
    OnlineSettings() = delete;

    static constexpr int defaultJsonTimeoutMs = 6000;
    static constexpr int defaultTransferTimeoutMs = 60000;

    // Base URLs of the REST and account hosts, without a trailing "/".
    static QString restBaseUrl();
    static QString webBaseUrl();
    // The image host's base, as given: a cover key is appended directly.
    static QString imageBaseUrl();
    // The address of a cover image: the base followed by the percent-encoded key.
    static QUrl coverImageUrl(const QString& coverImageKey);

    // Stall limits of the JSON routines and of document uploads and downloads.
    // Settable so that tests can wait for a silent peer without a minute's wait.
    static int jsonTimeoutMs();
    static int transferTimeoutMs();
    static void setJsonTimeoutMs(int ms);
    static void setTransferTimeoutMs(int ms);
};

} // namespace quillmarsh
