#pragma once

#include <QFuture>
#include <QObject>
#include <QPromise>
#include <exception>
#include <memory>
#include <optional>
#include <type_traits>

namespace quillmarsh {

// Calls ok(value) — ok() for QFuture<void> — or fail(error) on the thread of
// `context` once the future has ended. An exception thrown by ok is handed to
// fail as well, so a chain of steps has one place for its failures.
template <typename T, typename Ok, typename Fail>
void onFinished(QFuture<T> future, QObject* context, Ok ok, Fail fail) {
    future.then(context, [ok = std::move(ok), fail = std::move(fail)](QFuture<T> finished) mutable {
        try {
            if constexpr (std::is_void_v<T>) {
                finished.waitForFinished();
                ok();
            } else {
                ok(finished.result());
            }
        } catch (...) {
            fail(std::current_exception());
        }
    });
}

// A promise shared by the steps of one operation.
template <typename T>
class SharedPromise {
public:
    SharedPromise() : m_promise(std::make_shared<QPromise<T>>()) { m_promise->start(); }
    QFuture<T> future() const { return m_promise->future(); }
    template <typename... V>
    void resolve(V&&... value) const {
        if constexpr (!std::is_void_v<T>)
            m_promise->addResult(std::forward<V>(value)...);
        m_promise->finish();
    }
    void reject(std::exception_ptr error) const {
        m_promise->setException(error);
        m_promise->finish();
    }

private:
    std::shared_ptr<QPromise<T>> m_promise;
};

template <typename T>
QFuture<T> failedFuture(std::exception_ptr error) {
    SharedPromise<T> promise;
    promise.reject(error);
    return promise.future();
}

} // namespace quillmarsh
