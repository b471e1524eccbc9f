#pragma once

#include <QByteArray>
#include <QHash>
#include <QJsonValue>
#include <QList>
#include <QMap>
#include <QObject>
#include <QString>
#include <optional>

class QTcpServer;
class QTcpSocket;

namespace quillmarsh::test {

// EditorLinkPeer: the code editor extension's side of the editor link on 127.0.0.1, port 0. It accepts a pairing whose token is the upper-hex SHA-256 of timestamp + salt, answers 401 to any later request without the paired "timestamp:token" authorization, parses the multipart body of an edition, serves /tick, /codePack, /compilationResult and DELETE /compilationResult, and can be told to fail any exchange.
class EditorLinkPeer : public QObject {
public:
    enum class Fault {
        none,
        code500,      // JSON {"code":500}, and HTTP status 500
        flagMissing,  // tick without "compilationResultReady"
        uuidNotText,  // tick with "uuid" a number
        notJson,      // a body that is no JSON
        noAnswer,     // the connection closes without a reply
        hang,         // the request is never answered
        notFound,     // HTTP 404 with a body
        // Downloads only:
        undeclaredLength, // the file's bytes with no Content-Length, ended by closing
        declaredOnly,     // the file's Content-Length, then its first KiB, and the connection kept open
        cutShort,         // the file's Content-Length, then half its bytes, and the connection closed
        brokenGzip,       // "Content-Encoding: gzip" over bytes that are no gzip stream
    };

    struct Request {
        QByteArray method;
        QString path;  // without the query
        QString query; // as sent, still percent-encoded
        QMap<QByteArray, QByteArray> headers; // names in lower case
        QByteArray body;
    };

    struct FormPart {
        QByteArray disposition; // the whole Content-Disposition value
        std::optional<QByteArray> contentType;
        QByteArray data;
    };

    explicit EditorLinkPeer(QString salt, QObject* parent = nullptr);
    ~EditorLinkPeer() override;

    // On 127.0.0.1 unless told otherwise (127.0.0.2 stands in for another host).
    bool listen(quint16 port = 0, const QString& address = QStringLiteral("127.0.0.1"));
    quint16 port() const;

    // Exchanges: "pair", "tick", "edition", "codePack", "compilationResult", "delete".
    void setFault(const QString& exchange, Fault fault);
    // Answers the exchange with `status` and "Location: location" (and a JSON
    // body {"code":200}) instead of serving it; an empty location serves it again.
    void setRedirect(const QString& exchange, int status, const QByteArray& location) {
        m_redirects.insert(exchange, {status, location});
    }
    void setCompilationResultReady(bool ready) { m_ready = ready; }
    void setUuid(std::optional<QString> uuid) { m_uuid = std::move(uuid); }
    void setCodePack(QByteArray pack) { m_codePack = std::move(pack); }
    void setCompilationResult(QByteArray result) { m_result = std::move(result); }

    QList<Request> requests() const { return m_requests; }
    int count(const QByteArray& method, const QString& path) const;
    // The authorization value the last accepted pairing expects.
    QString session() const { return m_session; }
    int pairings() const { return m_pairings; }
    int unauthorized() const { return m_unauthorized; }
    // The last edition: the decoded uuid and its parsed parts (empty when the
    // body was malformed, see editionBodyValid()).
    QString editionUuid() const { return m_editionUuid; }
    QList<FormPart> editionParts() const { return m_editionParts; }
    bool editionBodyValid() const { return m_editionBodyValid; }

private:
    void read(QTcpSocket* socket);
    void answer(QTcpSocket* socket, const Request& request);
    QString exchangeOf(const Request& request) const;
    bool parseForm(const Request& request);

    QString m_salt;
    QTcpServer* m_server;
    QHash<QTcpSocket*, QByteArray> m_buffers;
    QHash<QString, Fault> m_faults;
    QHash<QString, std::pair<int, QByteArray>> m_redirects;
    bool m_ready = false;
    std::optional<QString> m_uuid;
    QByteArray m_codePack;
    QByteArray m_result;
    QList<Request> m_requests;
    QString m_session;
    int m_pairings = 0;
    int m_unauthorized = 0;
    QString m_editionUuid;
    QList<FormPart> m_editionParts;
    bool m_editionBodyValid = false;
};

} // namespace quillmarsh::test
