#pragma once

#include <QObject>
#include <functional>

namespace quillmarsh {

// Runs fn later on the thread of `context`, in posting order per context; dropped
// if the context is destroyed first. The work is queued under a std::mutex and
// Qt's event queue is used only to wake the receiving thread (so ThreadSanitizer
// sees every hand-off). Always asynchronous, also when called on that thread.
// The caller keeps `context` alive for the duration of the call itself.
void post(QObject* context, std::function<void()> fn);

} // namespace quillmarsh
