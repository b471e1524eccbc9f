#pragma once

#include <QByteArray>
#include <QList>
#include <QMap>
#include <QObject>
#include <QString>
#include <QUrl>
#include <functional>

class QTcpServer;
class QTcpSocket;

namespace quillmarsh::test {

// An HTTP/1.1 peer on 127.0.0.1 (port 0) that answers each request with what
// the test's script says, including answers a real service never gives: no
// answer at all, or a connection closed in the middle of the body. Every
// request is recorded. Lives on the thread that creates it.
class ScriptedHttpPeer : public QObject {
    Q_OBJECT
public:
    struct Request {
        QByteArray method;
        QByteArray target;  // path and query as sent
        QMap<QByteArray, QByteArray> headers; // lower-case names
        QByteArray body;
        QString path() const;
        // The value of a query item, percent-decoded.
        QString queryValue(const QString& key) const;
        bool hasQueryItem(const QString& key) const;
    };
    struct Response {
        int status = 200;
        QByteArray body;
        QByteArray contentType = "application/json";
        // stallAfterBody: announces `announced` bytes, sends the body and keeps
        // the connection open; untilClose: no length, the body ended by closing.
        enum class Mode { complete, silent, closeMidBody, stallAfterBody, untilClose } mode = Mode::complete;
        QByteArray reason = "Scripted"; // the status line's phrase; may be empty
        qint64 announced = 0;

        static Response json(const QByteArray& body, int status = 200) { return {status, body}; }
        static Response silent() { return {200, {}, {}, Mode::silent}; }
    };
    using Script = std::function<Response(const Request&)>;

    explicit ScriptedHttpPeer(Script script = {}, QObject* parent = nullptr);
    ~ScriptedHttpPeer() override;

    void setScript(Script script) { m_script = std::move(script); }
    // "http://127.0.0.1:<port>"
    QString baseUrl() const;
    QList<Request> requests() const { return m_requests; }

private:
    void serve(QTcpSocket* socket);

    QTcpServer* m_server;
    Script m_script;
    QList<Request> m_requests;
    QMap<QTcpSocket*, QByteArray> m_buffers;
};

} // namespace quillmarsh::test
