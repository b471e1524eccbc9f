/*
 * A loopback HTTP peer for tests: a QTcpServer hands each connection to read(), which buffers
 * bytes per socket until a whole request (head plus Content-Length body) has arrived, records it
 * and passes it to answer(). answer() names the exchange from the path, then applies any redirect,
 * then any fault, then the pairing and authorization rules, and finally serves the exchange. State
 * is shared across requests: a successful "pair" sets the session that every later exchange must
 * present, and a DELETE clears the ready flag that "tick" reports. A client must therefore pair
 * first, or every other exchange answers 401.
 */
#include "support/EditorLinkPeer.h"

#include <QCryptographicHash>
#include <QJsonDocument>
#include <QJsonObject>
#include <QRegularExpression>
#include <QTcpServer>
#include <QTcpSocket>
#include <QUrl>
#include <QUrlQuery>

namespace quillmarsh::test {

namespace {

// Reason phrases for the statuses this peer sends; any other status, 500 included, falls to the
// default.
QByteArray statusText(int status) {
    switch (status) {
    case 200: return "OK";
    case 302: return "Found";
    case 307: return "Temporary Redirect";
    case 308: return "Permanent Redirect";
    case 401: return "Unauthorized";
    case 404: return "Not Found";
    default: return "Internal Server Error";
    }
}

// Writes a complete response with Content-Length and Connection: close, then closes. extraHeaders
// is spliced in verbatim, so each header it carries must end with "\r\n".
void reply(QTcpSocket* socket, int status, const QByteArray& body,
           const QByteArray& contentType = "application/json", const QByteArray& extraHeaders = {}) {
    QByteArray head = "HTTP/1.1 " + QByteArray::number(status) + ' ' + statusText(status) + "\r\n";
    head += "Content-Type: " + contentType + "\r\n" + extraHeaders;
    head += "Content-Length: " + QByteArray::number(body.size()) + "\r\nConnection: close\r\n\r\n";
    socket->write(head + body);
    socket->disconnectFromHost();
}

// A download's body, whole or as the fault has it.
void sendFile(QTcpSocket* socket, const QByteArray& body, const QByteArray& contentType, EditorLinkPeer::Fault fault) {
    using Fault = EditorLinkPeer::Fault;
    // A fixed 10-byte prefix followed by the plain body, declared as gzip; Content-Length covers
    // the prefix too.
    if (fault == Fault::brokenGzip)
        return reply(socket, 200, QByteArray("\x1f\x8b\x08\x00\x00\x00\x00\x00\x00\x03", 10) + body, contentType,
                     "Content-Encoding: gzip\r\n");
    // Any fault other than the three length faults serves the whole file normally.
    if (fault != Fault::undeclaredLength && fault != Fault::declaredOnly && fault != Fault::cutShort)
        return reply(socket, 200, body, contentType);
    QByteArray head = "HTTP/1.1 200 OK\r\nContent-Type: " + contentType + "\r\n";
    // Declares the full length but sends half; integer division means a 7-byte file sends 3 bytes
    // before closing.
    if (fault == Fault::cutShort) {
        head += "Content-Length: " + QByteArray::number(body.size()) + "\r\n\r\n";
        socket->write(head + body.left(body.size() / 2));
        socket->disconnectFromHost();
        return;
    }
    // No disconnect here, so a client waits for the rest. A body of 1024 bytes or fewer is sent
    // whole, with the connection still left open.
    if (fault == Fault::declaredOnly) {
        head += "Content-Length: " + QByteArray::number(body.size()) + "\r\n\r\n";
        socket->write(head + body.left(1024));
        return;
    }
    // Without Content-Length, only the close marks where the body ends.
    socket->write(head + "Connection: close\r\n\r\n" + body);
    socket->disconnectFromHost();
}

QByteArray json(const QJsonObject& object) {
    return QJsonDocument(object).toJson(QJsonDocument::Compact);
}

} // namespace

// Each accepted socket gets two handlers: readyRead feeds read(), and disconnected drops any
// partial buffer and deletes the socket later.
EditorLinkPeer::EditorLinkPeer(QString salt, QObject* parent)
    : QObject(parent), m_salt(std::move(salt)), m_server(new QTcpServer(this)) {
    connect(m_server, &QTcpServer::newConnection, this, [this] {
        while (QTcpSocket* socket = m_server->nextPendingConnection()) {
            connect(socket, &QTcpSocket::readyRead, this, [this, socket] { read(socket); });
            connect(socket, &QTcpSocket::disconnected, this, [this, socket] {
                m_buffers.remove(socket);
                socket->deleteLater();
            });
        }
    });
}

EditorLinkPeer::~EditorLinkPeer() = default;

bool EditorLinkPeer::listen(quint16 port, const QString& address) {
    return m_server->listen(QHostAddress(address), port);
}

quint16 EditorLinkPeer::port() const {
    return m_server->serverPort();
}

void EditorLinkPeer::setFault(const QString& exchange, Fault fault) {
    m_faults.insert(exchange, fault);
}

int EditorLinkPeer::count(const QByteArray& method, const QString& path) const {
    return std::count_if(m_requests.begin(), m_requests.end(),
                         [&](const Request& r) { return r.method == method && r.path == path; });
}

// The head is re-parsed on each arrival until the whole body is present. With "\r\n\r\n" at index
// 100 and Content-Length 20, it waits for 124 bytes.
void EditorLinkPeer::read(QTcpSocket* socket) {
    QByteArray& buffer = m_buffers[socket];
    buffer += socket->readAll();
    const qsizetype headEnd = buffer.indexOf("\r\n\r\n");
    if (headEnd < 0)
        return;
    Request request;
    // Splitting on '\n' and trimming removes the '\r' of each line. A repeated header keeps its
    // last value, because QMap::insert replaces.
    const QList<QByteArray> lines = buffer.left(headEnd).split('\n');
    const QList<QByteArray> first = lines.value(0).trimmed().split(' ');
    request.method = first.value(0);
    const QByteArray target = first.value(1);
    const qsizetype question = target.indexOf('?');
    request.path = QString::fromUtf8(question < 0 ? target : target.left(question));
    request.query = question < 0 ? QString() : QString::fromUtf8(target.mid(question + 1));
    for (qsizetype i = 1; i < lines.size(); ++i) {
        const qsizetype colon = lines[i].indexOf(':');
        if (colon > 0)
            request.headers.insert(lines[i].left(colon).trimmed().toLower(), lines[i].mid(colon + 1).trimmed());
    }
    // A missing or non-numeric Content-Length counts as 0, so the body is empty.
    const qsizetype length = request.headers.value("content-length", "0").toLongLong();
    if (buffer.size() < headEnd + 4 + length)
        return;
    request.body = buffer.mid(headEnd + 4, length);
    m_buffers.remove(socket);
    m_requests.append(request);
    answer(socket, request);
}

// Exact path match; only /compilationResult looks at the method. An unknown path yields an empty
// name, and faults or redirects stored under "" still apply to it.
QString EditorLinkPeer::exchangeOf(const Request& r) const {
    if (r.path == QLatin1String("/createSession"))
        return QStringLiteral("pair");
    if (r.path == QLatin1String("/tick"))
        return QStringLiteral("tick");
    if (r.path == QLatin1String("/edition"))
        return QStringLiteral("edition");
    if (r.path == QLatin1String("/codePack"))
        return QStringLiteral("codePack");
    if (r.path == QLatin1String("/compilationResult"))
        return r.method == "DELETE" ? QStringLiteral("delete") : QStringLiteral("compilationResult");
    return QString();
}

// Redirects beat faults, and faults beat the session check, so a faulted "pair" never sets a
// session.
void EditorLinkPeer::answer(QTcpSocket* socket, const Request& request) {
    const QString exchange = exchangeOf(request);
    const Fault fault = m_faults.value(exchange, Fault::none);
    // A missing entry gives an empty location, so only a non-empty location redirects; setRedirect
    // with an empty one restores normal service.
    if (const auto redirect = m_redirects.value(exchange); !redirect.second.isEmpty()) {
        reply(socket, redirect.first, json({{"code", 200}}), "application/json", "Location: " + redirect.second + "\r\n");
        return;
    }
    switch (fault) {
    case Fault::noAnswer:
        socket->abort();
        return;
    case Fault::hang:
        return;
    case Fault::notJson:
        reply(socket, 200, "<html>busy</html>", "text/html");
        return;
    case Fault::notFound:
        reply(socket, 404, "no such file", "text/plain");
        return;
    case Fault::code500:
        reply(socket, 500, json({{"code", 500}}));
        return;
    default:
        break;
    }
    // The token must be the upper-case hex SHA-256 of timestamp + salt. A wrong token answers HTTP
    // 200 with code 403 and keeps any earlier session; a right one replaces it, so the old
    // authorization value then gets 401.
    if (exchange == QLatin1String("pair")) {
        const QUrlQuery query(request.query);
        const QString timestamp = query.queryItemValue(QStringLiteral("timestamp"));
        const QString token = query.queryItemValue(QStringLiteral("token"));
        const QString expected = QString::fromLatin1(
            QCryptographicHash::hash((timestamp + m_salt).toUtf8(), QCryptographicHash::Sha256).toHex().toUpper());
        if (timestamp.isEmpty() || token != expected) {
            reply(socket, 200, json({{"code", 403}}));
            return;
        }
        m_session = timestamp + QLatin1Char(':') + token;
        ++m_pairings;
        reply(socket, 200, json({{"code", 200}}));
        return;
    }
    // The authorization header must equal "timestamp:token" byte for byte. Unknown paths also
    // reach this check, so before pairing they get 401 rather than 404.
    if (m_session.isEmpty() || request.headers.value("authorization") != m_session.toUtf8()) {
        ++m_unauthorized;
        reply(socket, 401, json({{"code", 401}}));
        return;
    }
    if (exchange == QLatin1String("tick")) {
        // uuidNotText sends 42 even when no uuid is set; otherwise "uuid" appears only when one is
        // set.
        QJsonObject object{{"code", 200}};
        if (fault != Fault::flagMissing)
            object.insert(QStringLiteral("compilationResultReady"), m_ready);
        if (fault == Fault::uuidNotText)
            object.insert(QStringLiteral("uuid"), 42);
        else if (m_uuid)
            object.insert(QStringLiteral("uuid"), *m_uuid);
        reply(socket, 200, json(object));
    } else if (exchange == QLatin1String("edition")) {
        // A malformed body still gets HTTP 200, with code 400 inside the JSON.
        m_editionUuid = QUrlQuery(request.query).queryItemValue(QStringLiteral("uuid"), QUrl::FullyDecoded);
        m_editionBodyValid = parseForm(request);
        reply(socket, 200, json({{"code", m_editionBodyValid ? 200 : 400}}));
    } else if (exchange == QLatin1String("codePack")) {
        sendFile(socket, m_codePack, "application/zip", fault);
    } else if (exchange == QLatin1String("compilationResult")) {
        sendFile(socket, m_result, "application/javascript", fault);
    } else if (exchange == QLatin1String("delete")) {
        // Clears the flag, so the next tick reports false.
        m_ready = false;
        reply(socket, 200, json({{"code", 200}}));
    } else {
        reply(socket, 404, "unknown path", "text/plain");
    }
}

// Accepts exactly the layout a form body must have for the boundary that the
// Content-Type header names; records its parts.
bool EditorLinkPeer::parseForm(const Request& request) {
    // Example: for boundary b and body "--b\r\nContent-Disposition: x\r\n\r\nhi\r\n--b--\r\n", one
    // part with data "hi" is recorded and `at` ends exactly at the closing delimiter. A body that
    // is only the closing delimiter passes with no parts.
    m_editionParts.clear();
    // Anything after the boundary, such as a charset parameter, fails the match.
    static const QRegularExpression header(QStringLiteral("^multipart/form-data; boundary=(\\S+)$"));
    const QRegularExpressionMatch match = header.match(QString::fromUtf8(request.headers.value("content-type")));
    if (!match.hasMatch())
        return false;
    const QByteArray dash = "--" + match.captured(1).toUtf8();
    const QByteArray closing = dash + "--\r\n";
    const QByteArray& body = request.body;
    if (!body.endsWith(closing))
        return false;
    qsizetype at = 0;
    const qsizetype end = body.size() - closing.size();
    while (at < end) {
        if (!body.mid(at).startsWith(dash + "\r\n"))
            return false;
        at += dash.size() + 2;
        const qsizetype headersEnd = body.indexOf("\r\n\r\n", at);
        const qsizetype next = body.indexOf("\r\n" + dash, at);
        // If the blank line comes after the next delimiter, the part's headers never ended.
        if (headersEnd < 0 || next < 0 || headersEnd > next)
            return false;
        FormPart part;
        // Only these two header lines are allowed; a blank or any other line rejects the body.
        for (const QByteArray& line : body.mid(at, headersEnd - at).split('\n')) {
            const QByteArray l = line.trimmed();
            if (l.startsWith("Content-Disposition: "))
                part.disposition = l.mid(21);
            else if (l.startsWith("Content-Type: "))
                part.contentType = l.mid(14);
            else
                return false;
        }
        part.data = body.mid(headersEnd + 4, next - headersEnd - 4);
        m_editionParts.append(part);
        // Skips the "\r\n" so that `at` lands on the next delimiter's dashes.
        at = next + 2;
    }
    // True only when the last part's data ran right up to the closing delimiter.
    return at == end;
}

} // namespace quillmarsh::test
