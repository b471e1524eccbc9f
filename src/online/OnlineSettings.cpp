/*
 * Resolves the service addresses from environment variables on every call, falling back to a local
 * default. The two timeouts are kept in atomics, so any thread may read or change them.
 */
#include "online/OnlineSettings.h"

#include <QUrl>
#include <QtGlobal>
#include <atomic>

namespace quillmarsh {

namespace {
const char* const kDefaultBase = "http://127.0.0.1:8787";

QString setting(const char* name, const QString& fallback) {
    const QString value = qEnvironmentVariable(name);
    // An unset variable and an empty one both give the fallback.
    return value.isEmpty() ? fallback : value;
}

QString baseUrl(const char* name) {
    QString value = setting(name, QString::fromLatin1(kDefaultBase));
    while (value.endsWith('/'))
        value.chop(1);
    return value;
}

std::atomic<int> jsonTimeout{OnlineSettings::defaultJsonTimeoutMs};
std::atomic<int> transferTimeout{OnlineSettings::defaultTransferTimeoutMs};
} // namespace

QString OnlineSettings::restBaseUrl() { return baseUrl("QUILLMARSH_REST_URL"); }
QString OnlineSettings::webBaseUrl() { return baseUrl("QUILLMARSH_WEB_URL"); }
QString OnlineSettings::imageBaseUrl() {
    // This base is not passed through baseUrl: its trailing slash is kept, because keys are
    // appended to it directly.
    return setting("QUILLMARSH_IMAGE_URL", QString::fromLatin1(kDefaultBase) + QStringLiteral("/images/"));
}

QUrl OnlineSettings::coverImageUrl(const QString& coverImageKey) {
    // The whole key is encoded, "/" included, so a key such as "a/b c" becomes "a%2Fb%20c" and
    // stays one path segment.
    return QUrl(imageBaseUrl() + QString::fromLatin1(QUrl::toPercentEncoding(coverImageKey)), QUrl::StrictMode);
}

int OnlineSettings::jsonTimeoutMs() { return jsonTimeout; }
int OnlineSettings::transferTimeoutMs() { return transferTimeout; }
void OnlineSettings::setJsonTimeoutMs(int ms) { jsonTimeout = ms; }
void OnlineSettings::setTransferTimeoutMs(int ms) { transferTimeout = ms; }

} // namespace quillmarsh
