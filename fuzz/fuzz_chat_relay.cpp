// What the store's chat host reads: the frames a signed-out client sends over
// a live WebSocket (one frame per input line), or the reply body of the
// assistant it relays a prompt to. The first byte picks which.
#include "RawHttpPeer.h"
#include "online/SignedOutRequestToken.h"
#include "service/ChatRelay.h"
#include "service/StoreDatabase.h"
#include "service/StoreServer.h"
#include "service/StoreService.h"
#include "core/ClientKey.h"

#include <QCoreApplication>
#include <QHostAddress>
#include <QJsonDocument>
#include <QJsonObject>
#include <QNetworkRequest>
#include <QTemporaryDir>
#include <QWebSocket>

using namespace quillmarsh;

namespace {

// The fuzzer runs no event loop: objects left for deletion go now, as a
// running loop would delete them.
void deleteLeftovers() {
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
}

const QByteArray goodReply = R"({"choices":[{"index":0,"message":{"role":"assistant","content":"hi"}}]})";

QTemporaryDir* data;
StoreDatabase* database;
StoreService* service;
StoreServer* server;
// The chat-completions endpoint the host relays prompts to.
fuzz::RawHttpPeer* assistant;
quint16 storePort;

void waitUntil(const std::function<bool()>& done) {
    while (!done())
        QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);
}

// Sends the frames, then a ping; the pong comes after every earlier frame was read.
// With `replies`, waits instead for that many frames that are no pong.
void exchange(const QList<QByteArray>& frames, int replies) {
    QWebSocket client;
    QNetworkRequest request(QUrl(QStringLiteral("ws://127.0.0.1:%1/websocket").arg(storePort)));
    request.setRawHeader("Authorization", SignedOutRequestToken::make());
    bool ponged = false;
    bool closed = false;
    int answers = 0;
    QObject::connect(&client, &QWebSocket::textMessageReceived, &client, [&](const QString& text) {
        if (QJsonDocument::fromJson(text.toUtf8()).object().value(QStringLiteral("pong")).toBool())
            ponged = true;
        else
            ++answers;
    });
    QObject::connect(&client, &QWebSocket::disconnected, &client, [&] { closed = true; });
    client.open(request);
    waitUntil([&] { return client.state() == QAbstractSocket::ConnectedState || closed; });
    for (const QByteArray& frame : frames)
        client.sendTextMessage(QString::fromUtf8(frame));
    if (replies == 0)
        client.sendTextMessage(QStringLiteral(R"({"ping":true,"messageId":"P"})"));
    waitUntil([&] { return closed || (replies == 0 ? ponged : answers >= replies); });
    client.abort();
    QCoreApplication::processEvents();
    deleteLeftovers();
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv) {
    static QCoreApplication app(*argc, *argv);
    // Kept to the end of the process: the database's connections belong to this thread.
    data = new QTemporaryDir;
    database = new StoreDatabase(DatabaseSettings::sqlite(data->path()));
    database->prepareSchema();
    service = new StoreService(*database, ClientKey::fromSettings(), PasswordHashCost::minimum);
    server = new StoreServer(*service);
    assistant = new fuzz::RawHttpPeer;
    assistant->response = fuzz::RawHttpPeer::jsonResponse(goodReply);
    server->install(ChatRelay::extension(
        {QUrl(assistant->url()), QStringLiteral("m"), 1, 10000, {}}));
    storePort = server->listen(QHostAddress::LocalHost, 0);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0)
        return 0;
    const QByteArray rest(reinterpret_cast<const char*>(data) + 1, qsizetype(size - 1));
    if (data[0] % 2 == 0) {
        assistant->response = fuzz::RawHttpPeer::jsonResponse(goodReply);
        // Frames that come before the authorization has ended are kept up to
        // sixteen; the closing ping must be one of them.
        exchange(rest.split('\n').mid(0, 15), 0);
    } else {
        assistant->response = fuzz::RawHttpPeer::jsonResponse(rest);
        exchange({R"({"messageId":"M","prompt":"hello"})"}, 1);
    }
    return 0;
}
