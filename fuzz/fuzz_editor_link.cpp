// The code editor's replies over the editor link, and the pairing text.
// A raw HTTP peer on 127.0.0.1 answers one exchange of the link client with the
// input. The first byte picks the exchange; its top bit sends the rest as the
// whole response (status line and headers too) instead of as a JSON body.
#include "RawHttpPeer.h"
#include "core/CommonUtility.h"
#include "link/ConnectionError.h"
#include "link/ConnectionManager.h"

#include <QCoreApplication>
#include <QFile>
#include <QFuture>
#include <QUrl>
#include <chrono>

using namespace quillmarsh;

namespace {

// The fuzzer runs no event loop: objects left for deletion go now, as a
// running loop would delete them.
void deleteLeftovers() {
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
}

fuzz::RawHttpPeer* peer;
ConnectionManager* manager;

// Runs the exchange to its end; a download's file is removed as its reader would.
template <typename T> void finish(QFuture<T> future) {
    while (!future.isFinished())
        QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);
    try {
        if constexpr (std::is_void_v<T>) {
            future.waitForFinished();
        } else {
            const QString path = future.result();
            QFile::remove(path);
        }
    } catch (...) {
        (void)linkErrorText(std::current_exception());
        (void)linkErrorDescription(std::current_exception());
    }
    deleteLeftovers();
}

// Pairs and marks a compilation result as ready with replies of a well-behaved peer.
void prepare(bool needsResult) {
    if (!manager->isConnected()) {
        peer->response = fuzz::RawHttpPeer::jsonResponse(R"({"code":200})");
        finish(manager->connect(peer->url(QStringLiteral("/createSession?timestamp=1700000000000&token=AB"))));
    }
    if (needsResult && !manager->compilationResultReady()) {
        peer->response = fuzz::RawHttpPeer::jsonResponse(R"({"code":200,"compilationResultReady":true,"uuid":"U"})");
        finish(manager->tick());
    }
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv) {
    static QCoreApplication app(*argc, *argv);
    peer = new fuzz::RawHttpPeer;
    // No periodic tick while fuzzing: each input drives one exchange.
    manager = new ConnectionManager(nullptr, std::chrono::hours(24));
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0)
        return 0;
    const QByteArray rest(reinterpret_cast<const char*>(data) + 1, qsizetype(size - 1));
    const int exchange = data[0] & 0x7f;
    const bool raw = data[0] & 0x80;
    switch (exchange % 7) {
    case 0:
        // The text a pairing code carries.
        {
            const QString text = QString::fromUtf8(rest);
            (void)ConnectionManager::urlPrefix(text);
            (void)CommonUtility::queryParameters(QUrl(text, QUrl::StrictMode));
        }
        return 0;
    case 1:
        manager->disconnect();
        peer->response = raw ? rest : fuzz::RawHttpPeer::jsonResponse(rest);
        finish(manager->connect(peer->url(QStringLiteral("/createSession?timestamp=1700000000000&token=AB"))));
        return 0;
    default:
        break;
    }
    prepare(exchange % 7 >= 4);
    peer->response = raw ? rest : fuzz::RawHttpPeer::jsonResponse(rest);
    switch (exchange % 7) {
    case 2:
        finish(manager->tick());
        break;
    case 3:
        finish(manager->startEdition(QStringLiteral("U"), QByteArray("PK\x05\x06", 4)));
        break;
    case 4:
        finish(manager->downloadCodePack());
        break;
    case 5:
        finish(manager->downloadCompilationResult());
        break;
    default:
        finish(manager->deleteCompilationResult());
        break;
    }
    return 0;
}
