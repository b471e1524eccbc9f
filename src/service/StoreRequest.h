#pragma once

#include <QByteArray>
#include <QElapsedTimer>
#include <QString>
#include <QUrlQuery>
#include <atomic>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>

namespace quillmarsh {

// Whether the caller of a request is still waiting for its reply. The
// transport marks it gone when the connection closes; a handler with slow
// work ahead (password hashing) looks first and skips it for callers that
// have gone. A default token belongs to a caller that never goes.
class CallerPresence {
public:
    CallerPresence() { m_state->since.start(); }

    void markGone() const { m_state->gone.store(true, std::memory_order_relaxed); }
    bool isGone() const { return m_state->gone.load(std::memory_order_relaxed); }
    // Milliseconds since the request came in.
    qint64 waitedMs() const { return m_state->since.elapsed(); }

private:
    struct State {
        std::atomic_bool gone = false;
        QElapsedTimer since;
    };
    std::shared_ptr<State> m_state = std::make_shared<State>();
};

// A request body too large to keep in memory, in a file of the store's own
// that only its descriptor reaches; the file is gone once the last owner lets
// go of it.
class SpooledBody {
public:
    virtual ~SpooledBody() = default;
    // Throws std::runtime_error when the file cannot be read.
    virtual QByteArray readAll() const = 0;
    virtual qint64 size() const = 0;
};

// What a route handler needs of an HTTP request, copied off the server's
// request object so that the work can go to a worker thread.
struct StoreRequest {
    QByteArray authorization;
    QUrlQuery query;
    // The body when small; a large one is in `bodyFile` instead.
    QByteArray body;
    std::shared_ptr<const SpooledBody> bodyFile;
    // The last path segment of routes such as "/files/<key>".
    QString pathKey;
    // The caller's client key, for every limit per client: its IPv4 address or
    // IPv6 /64, taken from a trusted proxy's X-Forwarded-For when it came
    // through one (empty: unknown).
    QString clientAddress;
    CallerPresence caller;

    // The whole body, read from its file when it has one. Only handlers that
    // need the whole document call it, on a pool thread: the pool's threads
    // bound how many documents are in memory at once.
    QByteArray wholeBody() const
    {
        return bodyFile ? bodyFile->readAll() : body;
    }

    QString queryValue(const QString& key) const
    {
        return query.queryItemValue(key, QUrl::FullyDecoded);
    }
};

} // namespace quillmarsh
