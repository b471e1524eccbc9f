#include "core/NetworkThread.h"

#include "core/Post.h"

#include <QCoreApplication>
#include <QNetworkAccessManager>
#include <QThread>
#include <condition_variable>
#include <mutex>

namespace quillmarsh {

namespace {
std::mutex instanceMutex;
NetworkThread* current = nullptr; // guarded by instanceMutex
} // namespace

NetworkThread::NetworkThread() {
    m_thread = new QThread;
    m_thread->setObjectName(QStringLiteral("network"));
    m_context = new QObject;
    m_manager = new QNetworkAccessManager(m_context);
    m_context->moveToThread(m_thread);
    // Nothing is posted to the thread before its event loop's wake-up exists:
    // the wait goes through a mutex, so ThreadSanitizer sees the hand-off too.
    std::mutex starting;
    std::condition_variable startedOne;
    bool started = false;
    const QMetaObject::Connection connection = QObject::connect(m_thread, &QThread::started, [&] {
        const std::lock_guard lock(starting);
        started = true;
        startedOne.notify_one();
    });
    m_thread->start();
    std::unique_lock lock(starting);
    startedOne.wait(lock, [&] { return started; });
    QObject::disconnect(connection);
}

NetworkThread& NetworkThread::instance() {
    std::lock_guard lock(instanceMutex);
    if (!current) {
        current = new NetworkThread;
        // Stopped with the application, while the event dispatcher still exists.
        qAddPostRoutine([] {
            NetworkThread* thread = nullptr;
            {
                std::lock_guard lock(instanceMutex);
                std::swap(thread, current);
            }
            if (thread) {
                thread->stop();
                delete thread;
            }
        });
    }
    return *current;
}

void NetworkThread::run(std::function<void(QNetworkAccessManager&)> fn) {
    QNetworkAccessManager* manager = m_manager;
    post(m_context, [manager, fn = std::move(fn)] { fn(*manager); });
}

void NetworkThread::stop() {
    // Deferred deletes of the thread's objects run when its loop ends.
    m_context->deleteLater();
    m_thread->quit();
    m_thread->wait();
    delete m_thread;
}

} // namespace quillmarsh
