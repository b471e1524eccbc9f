#pragma once

#include <QFuture>
#include <QObject>
#include <QPointer>
#include <QString>
#include <chrono>
#include <optional>

class QNetworkAccessManager;
class QNetworkReply;
class QNetworkRequest;
class QTimer;

namespace quillmarsh {

// The client of the code editor extension's HTTP server on this machine: pairs
// from a pairing URL, keeps the pairing alive with a periodic tick, starts an
// edition with a block's code pack, downloads the edited pack and the
// compilation result and deletes the result. Lives on the GUI thread; every
// exchange is asynchronous and fails with ConnectionError, or with the network
// or reply-parsing error unchanged.
class ConnectionManager : public QObject {
    Q_OBJECT
    Q_PROPERTY(bool isConnected READ isConnected NOTIFY isConnectedChanged)
    Q_PROPERTY(bool compilationResultReady READ compilationResultReady NOTIFY compilationResultReadyChanged)
public:
    static constexpr quint16 pairingPort = 8791;
    static constexpr std::chrono::milliseconds tickInterval{2000};

    explicit ConnectionManager(QObject* parent = nullptr, std::chrono::milliseconds interval = tickInterval);
    ~ConnectionManager() override;

    // The process-wide instance, created on first use (on the GUI thread).
    static ConnectionManager* shared();

    // The salt both sides hash the pairing timestamp with (QUILLMARSH_LINK_SALT,
    // or the built-in default). It identifies this application; it is no secret.
    static QString pairingSalt();
    // A fresh pairing URL for the current time on the loopback host.
    static QString pairingURL(quint16 port = pairingPort);
    // "scheme://host:port" of the URL; none without a scheme, host or explicit port.
    static std::optional<QString> urlPrefix(const QString& url);

    bool isConnected() const { return m_isConnected; }
    bool compilationResultReady() const { return m_compilationResultReady; }
    std::optional<QString> compilationUUID() const { return m_compilationUUID; }
    std::optional<QString> authToken() const { return m_authToken; }
    std::optional<QString> urlPrefix() const { return m_urlPrefix; }
    qint64 tickFailureCount() const { return m_tickFailureCount; }
    bool isTicking() const;
    // Ticks are numbered as they start; a reply older than the last one applied
    // is dropped. Lets a reader wait for a tick that began after some moment.
    quint64 startedTicks() const { return m_startedTicks; }
    quint64 appliedTick() const { return m_appliedTick; }

    // Pairs with the server the URL names (a loopback host only). On success the
    // state is paired when the future finishes and the tick timer runs.
    QFuture<void> connect(const QString& url);
    // One tick exchange; the tick timer calls it.
    QFuture<void> tick();
    QFuture<void> startEdition(const QString& uuid, const std::optional<QByteArray>& pack);
    // The most a code pack or a compilation result from the editor may hold: a
    // larger one is refused (by its declared length, or as its bytes arrive)
    // and nothing of it is kept.
    static constexpr qint64 maxDownloadBytes = 16 * 1024 * 1024;

    // Each yields the path of a new temporary file (mode 0600) holding the body;
    // the caller reads and removes it.
    QFuture<QString> downloadCodePack();
    QFuture<QString> downloadCompilationResult();
    // Reads such a file (the `what` of the message: "code pack", "compilation
    // result") and removes it; past the bound it reads no more than that and is
    // refused as the download is.
    static QByteArray takeDownload(const QString& path, const QString& what);
    QFuture<void> deleteCompilationResult();
    // Unpairs at once: no token, no prefix, no timer, no pending result.
    void disconnect();

signals:
    // Emitted on every write, also when the value stays the same.
    void isConnectedChanged();
    void compilationResultReadyChanged();

private:
    struct Session {
        QString authToken;
        QString urlPrefix;
        quint64 generation = 0;
    };

    std::optional<Session> session(const QString& path) const;
    QNetworkRequest request(const Session& s, const QString& path) const;
    QFuture<QString> download(const QString& path, const QString& what);
    void startTimer();
    void runTick();
    void setConnected(bool connected);
    void setCompilationResultReady(bool ready);

    bool m_isConnected = false;
    bool m_compilationResultReady = false;
    std::optional<QString> m_compilationUUID;
    std::optional<QString> m_authToken;
    std::optional<QString> m_urlPrefix;
    qint64 m_tickFailureCount = 0;
    // Raised by every pairing and unpairing, so that a late tick reply of an
    // earlier pairing changes nothing.
    quint64 m_generation = 0;
    quint64 m_startedTicks = 0;
    quint64 m_appliedTick = 0;
    std::chrono::milliseconds m_interval;
    QPointer<QTimer> m_timer;
    QNetworkAccessManager* m_network;
};

} // namespace quillmarsh
