/*
 * Serves scripted HTTP answers on a loopback socket. The constructor accepts each connection,
 * parents it to the peer and calls serve() whenever bytes arrive; serve() cuts complete requests
 * out of that socket's buffer, records each and writes the response the script picks in the mode
 * it names. A socket's buffer is dropped and the socket deleted once it disconnects.
 */
#include "support/ScriptedHttpPeer.h"

#include <QTcpServer>
#include <QTcpSocket>
#include <QUrlQuery>

namespace quillmarsh::test {

// The target is parsed as a relative URL: "/v1/items?q=a%20b" gives the path "/v1/items", and
// queryValue("q") gives "a b".
QString ScriptedHttpPeer::Request::path() const { return QUrl(QString::fromLatin1(target)).path(); }

bool ScriptedHttpPeer::Request::hasQueryItem(const QString& key) const {
    return QUrlQuery(QUrl(QString::fromLatin1(target))).hasQueryItem(key);
}

QString ScriptedHttpPeer::Request::queryValue(const QString& key) const {
    return QUrlQuery(QUrl(QString::fromLatin1(target))).queryItemValue(key, QUrl::FullyDecoded);
}

ScriptedHttpPeer::ScriptedHttpPeer(Script script, QObject* parent)
    : QObject(parent), m_server(new QTcpServer(this)), m_script(std::move(script)) {
    // Port 0 lets the system pick a free port, which baseUrl() reads back.
    m_server->listen(QHostAddress::LocalHost, 0);
    connect(m_server, &QTcpServer::newConnection, this, [this] {
        while (QTcpSocket* socket = m_server->nextPendingConnection()) {
            socket->setParent(this);
            connect(socket, &QTcpSocket::readyRead, this, [this, socket] { serve(socket); });
            connect(socket, &QTcpSocket::disconnected, this, [this, socket] {
                m_buffers.remove(socket);
                socket->deleteLater();
            });
        }
    });
}

ScriptedHttpPeer::~ScriptedHttpPeer() = default;

QString ScriptedHttpPeer::baseUrl() const { return QStringLiteral("http://127.0.0.1:%1").arg(m_server->serverPort()); }

void ScriptedHttpPeer::serve(QTcpSocket* socket) {
    QByteArray& buffer = m_buffers[socket];
    buffer += socket->readAll();
    // Loops because one read may hold several pipelined requests; a partial request stays in the
    // buffer until the next readyRead.
    for (;;) {
        const qsizetype headerEnd = buffer.indexOf("\r\n\r\n");
        if (headerEnd < 0)
            return;
        // Lines are split on '\n' only; trimming drops each '\r'. For "GET /a?x=1 HTTP/1.1" the
        // method is "GET" and the target "/a?x=1".
        const QList<QByteArray> lines = buffer.left(headerEnd).split('\n');
        Request request;
        const QList<QByteArray> requestLine = lines.value(0).trimmed().split(' ');
        request.method = requestLine.value(0);
        request.target = requestLine.value(1);
        for (qsizetype i = 1; i < lines.size(); ++i) {
            const qsizetype colon = lines[i].indexOf(':');
            if (colon > 0)
                request.headers.insert(lines[i].left(colon).trimmed().toLower(), lines[i].mid(colon + 1).trimmed());
        }
        const qsizetype length = request.headers.value("content-length", "0").toLongLong();
        // Waits for the whole body: with the headers ending at offset 40 and a length of 10, 54
        // bytes must be buffered.
        if (buffer.size() < headerEnd + 4 + length)
            return;
        request.body = buffer.mid(headerEnd + 4, length);
        buffer.remove(0, headerEnd + 4 + length);
        m_requests.append(request);

        const Response response = m_script ? m_script(request) : Response::json(R"({"code":200})");
        // A silent request is recorded but gets no bytes, and parsing moves on to the next
        // buffered request.
        if (response.mode == Response::Mode::silent)
            continue;
        QByteArray head = "HTTP/1.1 " + QByteArray::number(response.status) + " " + response.reason + "\r\n";
        if (!response.contentType.isEmpty())
            head += "Content-Type: " + response.contentType + "\r\n";
        if (response.mode == Response::Mode::closeMidBody) {
            // Announce twice the bytes, send the body, hang up.
            head += "Content-Length: " + QByteArray::number(response.body.size() * 2) + "\r\n\r\n";
            socket->write(head + response.body);
            socket->flush();
            socket->disconnectFromHost();
            return;
        }
        // Returns without parsing further buffered requests; they wait for the socket's next
        // readyRead.
        if (response.mode == Response::Mode::stallAfterBody) {
            socket->write(head + "Content-Length: " + QByteArray::number(response.announced) + "\r\n\r\n" +
                          response.body);
            return;
        }
        if (response.mode == Response::Mode::untilClose) {
            socket->write(head + "Connection: close\r\n\r\n" + response.body);
            socket->disconnectFromHost();
            return;
        }
        head += "Content-Length: " + QByteArray::number(response.body.size()) + "\r\n\r\n";
        socket->write(head + response.body);
    }
}

} // namespace quillmarsh::test
