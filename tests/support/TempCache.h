#pragma once

#include <QByteArray>
#include <QString>
#include <QTemporaryDir>

namespace quillmarsh::test {

// TempCache: while alive, CommonUtility::cacheDirectory() (QStandardPaths::CacheLocation) lies inside a fresh temporary folder, removed afterwards; create it before the code under test starts threads.
class TempCache {
public:
    TempCache();
    ~TempCache(); // restores HOME and XDG_CACHE_HOME
    TempCache(const TempCache&) = delete;
    TempCache& operator=(const TempCache&) = delete;

    QString root() const { return m_dir.path(); } // the temporary folder
    QString cachePath() const; // the cache folder (QStandardPaths::CacheLocation) now

private:
    QTemporaryDir m_dir;
    bool m_hadHome;
    QByteArray m_home;
    bool m_hadXdgCache;
    QByteArray m_xdgCache;
};

} // namespace quillmarsh::test
