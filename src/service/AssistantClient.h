#pragma once

#include <QByteArray>
#include <QString>
#include <QUrl>
#include <algorithm>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>

namespace boost::asio {
class io_context;
}

namespace quillmarsh {

// The chat relay's HTTP client for the assistant endpoint: each request on
// a connection of its own (so as many run at once as the relay starts), which
// is kept open for a later request of the same owner while the server allows
// it and sends nothing unasked; each exchange
// bounded in time and reply size. Runs on the threads of the given io_context
// (the store's transport), which outlives the client.
class AssistantClient {
public:
    // The reply body of a 2xx answer, or nothing and why. Called on a thread of the io_context.
    using Done = std::function<void(std::optional<QByteArray> body, QString failure)>;

    static constexpr std::size_t maximumReplyBytes = 16 * 1024 * 1024;
    // How long an idle connection is kept: below the usual servers' keep-alive
    // time, so a kept one is seldom closed by the server as a request goes out.
    static constexpr std::chrono::seconds idleLimit{4};

    // `concurrency`: the most requests the caller runs at once, and so the
    // most idle connections worth keeping.
    AssistantClient(QUrl url, std::chrono::milliseconds timeout, int concurrency, boost::asio::io_context& io);
    // Descriptors it may hold: the connections under way and as many kept for later.
    static int descriptorsHeld(int concurrency) { return 2 * std::max(1, concurrency); }
    ~AssistantClient();
    AssistantClient(const AssistantClient&) = delete;
    AssistantClient& operator=(const AssistantClient&) = delete;

    // POSTs a JSON body to the endpoint for `owner`: only a connection that
    // carried the same owner's requests is used again for it.
    void post(const QString& owner, QByteArray body, Done done);

private:
    struct State;
    std::unique_ptr<State> m_state;
};

} // namespace quillmarsh
