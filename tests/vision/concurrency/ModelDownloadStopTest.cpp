#include "../VisionFixtures.h"

#include "core/Continuation.h"
#include "core/RuntimeUtils.h"
#include "support/ScriptedHttpPeer.h"
#include "support/TempCache.h"
#include "vision/OnnxModelRunner.h"

#include <QFileInfo>
#include <QTest>
#include <QUrl>
#include <gtest/gtest.h>
#include <optional>
#include <thread>

using namespace quillmarsh;
using namespace quillmarsh::test;

// A server that takes the request and never answers: no byte, so no
// progress, ever arrives. The run's stop ends the download all the same,
// given before the transfer is handed over or once the server holds the
// request, as the person's cancel, and leaves nothing in the cache.
TEST(ModelDownload, AStopEndsADownloadThatReceivesNothing) {
    for (const bool stopFirst : {true, false}) {
        SCOPED_TRACE(stopFirst ? "stopped before the transfer" : "stopped once the server holds the request");
        const TempCache cache;
        ScriptedHttpPeer peer([](const ScriptedHttpPeer::Request&) { return ScriptedHttpPeer::Response::silent(); });
        const QString url = peer.baseUrl() + QStringLiteral("/stalled.onnx");
        const QString cachePath = RuntimeUtils::cachePath(url);
        CancellationToken stop;
        if (stopFirst)
            stop.cancel();
        std::optional<EvaluationError> error;
        std::thread download(
            [&] { error = thrownError([&] { OnnxModelRunner::ensureModelInCache(url, cachePath, &stop); }); });
        if (!stopFirst) {
            // The peer lives on this thread: its requests are read as this waits.
            EXPECT_TRUE(QTest::qWaitFor([&] { return !peer.requests().isEmpty(); }, 30000));
            stop.cancel();
        }
        download.join();
        ASSERT_TRUE(error);
        EXPECT_EQ(error->errorCase(), EvaluationError::Case::userCancel) << error->message().toStdString();
        EXPECT_FALSE(QFileInfo::exists(QUrl(cachePath).toLocalFile()));
    }
}
