#pragma once

#include <QObject>
#include <chrono>
#include <functional>

namespace quillmarsh {

// Runs fn later on the thread of `context`, in posting order per context; dropped
// if the context is destroyed first. The work is queued under a std::mutex and
// Qt's event queue is used only to wake the receiving thread (so ThreadSanitizer
// sees every hand-off). Always asynchronous, also when called on that thread.
// The caller keeps `context` alive for the duration of the call itself.
void post(QObject* context, std::function<void()> fn);

// After running work posted to `context`, its thread keeps watching for more
// for up to `window` before it returns to its event loop; work posted
// meanwhile runs at once, without waking the thread through its event queue.
// For a thread fed a quick succession of short jobs (the script thread runs
// one per script block). Call from any thread once `context` is on its thread.
void keepAwakeAfterWork(QObject* context, std::chrono::microseconds window);

} // namespace quillmarsh
