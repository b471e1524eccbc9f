#pragma once

#include <QFuture>
#include <QObject>
#include <exception>
#include <optional>
#include <type_traits>

namespace quillmarsh {

// Runs `ok` with the future's result, or `fail` with its error, on the thread of
// `context` once the future finishes; nothing runs when the context is gone.
// Exceptions thrown by `ok` are not routed to `fail`.
template <typename T, typename Ok, typename Fail>
void onResult(QFuture<T> future, QObject* context, Ok ok, Fail fail) {
    future.then(context, [ok = std::move(ok), fail = std::move(fail)](QFuture<T> done) mutable {
        if constexpr (std::is_void_v<T>) {
            try {
                done.waitForFinished();
            } catch (...) {
                fail(std::current_exception());
                return;
            }
            ok();
        } else {
            std::optional<T> value;
            try {
                value = done.result();
            } catch (...) {
                fail(std::current_exception());
                return;
            }
            ok(std::move(*value));
        }
    });
}

} // namespace quillmarsh
