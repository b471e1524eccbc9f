#pragma once

#include <QString>
#include <functional>

namespace quillmarsh {

// The one way the application prints a line to standard output (progress lines,
// printed values), so that tests can capture what is printed.
class StandardOutput {
public:
    using Sink = std::function<void(const QString& line)>;

    StandardOutput() = delete;
    // Writes the line and a newline (UTF-8) to stdout, or hands it to the sink. Thread-safe.
    static void printLine(const QString& line);
    // Routes every later line to the sink (empty: back to stdout); returns the previous sink.
    static Sink setSink(Sink sink);
};

} // namespace quillmarsh
