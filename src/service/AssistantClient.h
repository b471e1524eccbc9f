#pragma once

#include <QByteArray>
#include <QString>
#include <QUrl>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>

namespace boost::asio {
class io_context;
}

namespace quillmarsh {

// The chat relay's HTTP client for the assistant endpoint: one connection per
// request (so as many requests run at once as the relay starts), each
// exchange bounded in time and reply size. Runs on the threads of the given
// io_context (the store's transport), which outlives the client.
class AssistantClient {
public:
    // The reply body of a 2xx answer, or nothing and why. Called on a thread of the io_context.
    using Done = std::function<void(std::optional<QByteArray> body, QString failure)>;

    static constexpr std::size_t maximumReplyBytes = 16 * 1024 * 1024;

    AssistantClient(QUrl url, std::chrono::milliseconds timeout, boost::asio::io_context& io);
    ~AssistantClient();
    AssistantClient(const AssistantClient&) = delete;
    AssistantClient& operator=(const AssistantClient&) = delete;

    // POSTs a JSON body to the endpoint.
    void post(QByteArray body, Done done);

private:
    struct State;
    std::unique_ptr<State> m_state;
};

} // namespace quillmarsh
