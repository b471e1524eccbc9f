/*
 * Sends each line, under one process-wide mutex, either to the installed sink or to stdout as
 * UTF-8 followed by a newline and flushed at once.
 */
#include "core/StandardOutput.h"

#include <cstdio>
#include <mutex>

namespace quillmarsh {

namespace {
std::mutex& outputMutex() {
    static std::mutex mutex;
    return mutex;
}
StandardOutput::Sink& currentSink() {
    static StandardOutput::Sink sink;
    return sink;
}
} // namespace

void StandardOutput::printLine(const QString& line) {
    // Lines from different threads never interleave, and follow the sink swap order.
    std::lock_guard lock(outputMutex());
    if (currentSink()) {
        // The sink runs while the mutex is held, so a sink that prints through printLine would
        // deadlock.
        currentSink()(line);
        return;
    }
    const QByteArray bytes = line.toUtf8();
    std::fwrite(bytes.constData(), 1, size_t(bytes.size()), stdout);
    std::fputc('\n', stdout);
    std::fflush(stdout);
}

StandardOutput::Sink StandardOutput::setSink(Sink sink) {
    std::lock_guard lock(outputMutex());
    std::swap(currentSink(), sink);
    return sink;
}

} // namespace quillmarsh
