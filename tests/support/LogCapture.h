#pragma once

#include "core/Logger.h"

#include <QList>
#include <QStringList>
#include <memory>

namespace quillmarsh::test {

// LogCapture: while alive, every Logger record (label, level, message, metadata) and every StandardOutput::printLine line is recorded here instead of being written; read them with records()/lines().
class LogCapture {
public:
    struct Record {
        QString label;
        LogLevel level;
        QString message;
        LogMetadata metadata; // the call's own metadata
    };

    // Captured handlers start at `level`, like the application's (info: trace and debug discarded).
    explicit LogCapture(LogLevel level = LogLevel::info);
    ~LogCapture(); // puts the previous handler factory and stdout sink back
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;

    QList<Record> records() const;
    QList<Record> records(const QString& label) const;
    // True when some record's message contains the text.
    bool contains(const QString& text) const;
    QStringList lines() const; // captured standard output lines
    void clear();

    struct State;

private:
    std::shared_ptr<State> m_state;
    LogHandlerFactory m_previousFactory;
    std::function<void(const QString&)> m_previousSink;
};

} // namespace quillmarsh::test
