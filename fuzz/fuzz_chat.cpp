// What the chat client reads: the frames of the chat service, sent by a live
// WebSocket peer on 127.0.0.1 (one frame per input line) to the client and the
// status of its screen, and the records of the stored transcript. The first
// byte picks which.
#include "chat/ChatHistoryStore.h"
#include "chat/ChatModel.h"
#include "chat/ChatView.h"
#include "core/JsonCoding.h"

#include <QApplication>
#include <QHostAddress>
#include <QPointer>
#include <QWebSocket>
#include <QWebSocketServer>
#include <cstdlib>

using namespace quillmarsh;

namespace {

// The fuzzer runs no event loop: objects left for deletion go now, as a
// running loop would delete them.
void deleteLeftovers() {
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
}

QWebSocketServer* server;
QPointer<QWebSocket> peerSocket;
int connections = 0;
ChatModel* model;
ChatView* view;

void waitUntil(const std::function<bool()>& done) {
    while (!done())
        QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);
}

// One stored transcript row's content, and a transcript message as tools write it.
void readRecords(const QByteArray& bytes) {
    try {
        (void)ChatMessageType::fromData(bytes);
    } catch (const DecodingError&) {
    }
    try {
        (void)ChatMessage::fromJson(json::parse(bytes));
    } catch (const DecodingError&) {
    }
    (void)ChatHistoryStore::parseSentDate(QString::fromUtf8(bytes));
}

void receiveFrames(const QByteArray& bytes) {
    model->disconnect();
    const int before = connections;
    model->connect();
    waitUntil([before] { return model->isConnected() && connections > before && peerSocket; });
    QWebSocket* client = model->webSocketTask();
    int received = 0;
    QObject::connect(client, &QWebSocket::textMessageReceived, client, [&received] { ++received; });
    const QList<QByteArray> lines = bytes.split('\n');
    for (const QByteArray& line : lines)
        peerSocket->sendTextMessage(QString::fromUtf8(line));
    waitUntil([&] { return received == lines.size() || !model->webSocketTask(); });
    // A reply is handed on after the reply delay.
    QCoreApplication::processEvents();
    deleteLeftovers();
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv) {
    qputenv("QT_QPA_PLATFORM", "offscreen");
    static int count = *argc;
    auto* app = new QApplication(count, *argv);
    server = new QWebSocketServer(QStringLiteral("fuzz-chat"), QWebSocketServer::NonSecureMode);
    server->listen(QHostAddress::LocalHost, 0);
    QObject::connect(server, &QWebSocketServer::newConnection, server, [] {
        while (QWebSocket* socket = server->nextPendingConnection()) {
            if (peerSocket)
                peerSocket->deleteLater();
            peerSocket = socket;
            ++connections;
        }
    });
    qputenv("QUILLMARSH_CHAT_URL", QStringLiteral("ws://127.0.0.1:%1/websocket").arg(server->serverPort()).toUtf8());
    ChatModel::setAuthorizer([](QNetworkRequest&, ChatModel::Completion done) { done(std::nullopt); });
    ChatModel::Timing timing;
    timing.pingInterval = std::chrono::hours(1);
    timing.pongLimit = std::chrono::hours(2);
    timing.saveInterval = std::chrono::hours(1);
    timing.replyDelay = std::chrono::milliseconds(0);
    model = new ChatModel(timing);
    // The screen follows the connection and the queue ticket.
    view = new ChatView(*model, QStringLiteral("fuzz"));
    // Torn down in order at exit, so that only true leaks are reported.
    static QApplication* application = app;
    std::atexit([] {
        delete view;
        delete model;
        delete application;
    });
    model->setOnMessage([](const std::optional<EvaluationError>& error, const std::optional<MessageRespPayload>& payload) {
        if (error)
            (void)error->fullDescription();
        if (payload)
            (void)payload->toJson();
    });
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0)
        return 0;
    const QByteArray rest(reinterpret_cast<const char*>(data) + 1, qsizetype(size - 1));
    if (data[0] % 2 == 0)
        readRecords(rest);
    else
        receiveFrames(rest);
    return 0;
}
