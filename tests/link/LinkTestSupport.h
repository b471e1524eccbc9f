#pragma once

#include "link/ConnectionError.h"
#include "link/ConnectionManager.h"
#include "support/EditorLinkPeer.h"

#include <QFuture>
#include <QTemporaryDir>
#include <QTest>
#include <gtest/gtest.h>

namespace quillmarsh::test {

inline constexpr int linkWaitMs = 30000;

inline bool waitFor(const std::function<bool()>& condition) {
    return QTest::qWaitFor(condition, linkWaitMs);
}

// Waits for the future and gives its error's text form, or empty on success.
template <typename T> QString errorOf(QFuture<T> future) {
    EXPECT_TRUE(QTest::qWaitFor([&] { return future.isFinished(); }, linkWaitMs));
    try {
        future.waitForFinished();
    } catch (...) {
        return linkErrorText(std::current_exception());
    }
    return QString();
}

template <typename T> T resultOf(QFuture<T> future) {
    const QString error = errorOf(future);
    EXPECT_TRUE(error.isEmpty()) << error.toStdString();
    return error.isEmpty() ? future.result() : T();
}

// A peer and a manager with a fast tick, paired with each other.
struct PairedLink {
    explicit PairedLink(std::chrono::milliseconds interval = std::chrono::milliseconds(40))
        : peer(ConnectionManager::pairingSalt()), manager(nullptr, interval) {
        // Downloads land in a folder of this test's own.
        qputenv("TMPDIR", temp.path().toUtf8());
        EXPECT_TRUE(peer.listen());
    }
    ~PairedLink() { qunsetenv("TMPDIR"); }
    QString pair() { return errorOf(manager.connect(ConnectionManager::pairingURL(peer.port()))); }
    QStringList tempFiles() const { return QDir(temp.path()).entryList(QDir::Files); }

    QTemporaryDir temp;
    EditorLinkPeer peer;
    ConnectionManager manager;
};

} // namespace quillmarsh::test
