#include "support/TempCache.h"

#include <QStandardPaths>

namespace quillmarsh::test {

// In QStandardPaths test mode (TestMain) the cache location is
// $HOME/.qttest/cache/<org>/<app> and XDG_CACHE_HOME is ignored, so both are
// pointed into the temporary folder; outside test mode XDG_CACHE_HOME decides.
TempCache::TempCache()
    : m_hadHome(qEnvironmentVariableIsSet("HOME")), m_home(qgetenv("HOME")),
      m_hadXdgCache(qEnvironmentVariableIsSet("XDG_CACHE_HOME")), m_xdgCache(qgetenv("XDG_CACHE_HOME")) {
    qputenv("HOME", m_dir.path().toLocal8Bit());
    qputenv("XDG_CACHE_HOME", (m_dir.path() + QStringLiteral("/cache")).toLocal8Bit());
}

TempCache::~TempCache() {
    auto restore = [](const char* name, bool had, const QByteArray& value) {
        if (had)
            qputenv(name, value);
        else
            qunsetenv(name);
    };
    restore("HOME", m_hadHome, m_home);
    restore("XDG_CACHE_HOME", m_hadXdgCache, m_xdgCache);
}

QString TempCache::cachePath() const { return QStandardPaths::writableLocation(QStandardPaths::CacheLocation); }

} // namespace quillmarsh::test
