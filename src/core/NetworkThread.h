#pragma once

#include <QObject>
#include <functional>

class QNetworkAccessManager;
class QThread;

namespace quillmarsh {

// The one process-wide thread that owns the QNetworkAccessManager of the
// worker-side downloads. Work is handed over with post(); the thread stops
// when the application object is destroyed.
class NetworkThread {
public:
    static NetworkThread& instance();

    // Runs fn on the network thread, later, with its manager. Callable from any
    // thread; never wait on the result from the network thread itself.
    void run(std::function<void(QNetworkAccessManager&)> fn);
    // An object living on the network thread, as a post() context.
    QObject* context() const { return m_context; }

private:
    NetworkThread();
    void stop();

    QThread* m_thread = nullptr;
    QObject* m_context = nullptr;
    QNetworkAccessManager* m_manager = nullptr;
};

} // namespace quillmarsh
