#include "../VisionFixtures.h"

#include "core/Continuation.h"
#include "core/RuntimeUtils.h"
#include "support/ScriptedHttpPeer.h"
#include "support/TempCache.h"
#include "vision/OnnxModelRunner.h"

#include <QFileInfo>
#include <QUrl>
#include <chrono>
#include <gtest/gtest.h>
#include <thread>

using namespace quillmarsh;
using namespace quillmarsh::test;

// A server that takes the request and never answers: no byte, so no
// progress, ever arrives. The run's stop ends the download all the same, as
// the person's cancel, and leaves nothing in the cache.
TEST(ModelDownload, AStopEndsADownloadThatReceivesNothing) {
    const TempCache cache;
    ScriptedHttpPeer peer([](const ScriptedHttpPeer::Request&) { return ScriptedHttpPeer::Response::silent(); });
    const QString url = peer.baseUrl() + QStringLiteral("/stalled.onnx");
    const QString cachePath = RuntimeUtils::cachePath(url);
    CancellationToken stop;
    std::thread stopper([&stop] {
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        stop.cancel();
    });
    const EvaluationError error = thrownError([&] { OnnxModelRunner::ensureModelInCache(url, cachePath, &stop); });
    stopper.join();
    EXPECT_EQ(error.errorCase(), EvaluationError::Case::userCancel) << error.message().toStdString();
    EXPECT_FALSE(QFileInfo::exists(QUrl(cachePath).toLocalFile()));
}
