#include "core/NetworkThread.h"

#include "core/Post.h"

#include <QCoreApplication>
#include <QNetworkAccessManager>
#include <QThread>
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
    m_thread->start();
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
