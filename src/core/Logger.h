#pragma once

#include "core/Enumerations.h"

#include <QMap>
#include <QString>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>

namespace quillmarsh {

// The logging API's seven levels, in ascending order.
enum class LogLevel { trace, debug, info, notice, warning, error, critical };

QString toString(LogLevel level);
template <> std::optional<LogLevel> fromString<LogLevel>(const QString& text);
template <> QList<LogLevel> allCases<LogLevel>();

// A record's (or a handler's) metadata: text keys to text values, iterated in key order.
using LogMetadata = QMap<QString, QString>;

// What a logger hands its records to. A handler is a value: each Logger owns
// its own copy, so changing one logger's level or metadata affects no other.
// The Logger applies the level check before it calls log().
class LogHandler {
public:
    virtual ~LogHandler() = default;
    virtual std::unique_ptr<LogHandler> clone() const = 0;
    // One record at or above logLevel(); metadata is the call's own (empty when none).
    virtual void log(LogLevel level, const QString& message, const LogMetadata& metadata) const = 0;

    LogLevel logLevel() const { return m_logLevel; }
    void setLogLevel(LogLevel level) { m_logLevel = level; }

    // Handler-level metadata; setting no value removes the key.
    std::optional<QString> metadataValue(const QString& key) const;
    void setMetadataValue(const QString& key, const std::optional<QString>& value);
    const LogMetadata& metadata() const { return m_metadata; }
    void setMetadata(const LogMetadata& metadata);

protected:
    // Called after every change of the handler-level metadata.
    virtual void metadataChanged() {}

private:
    LogLevel m_logLevel = LogLevel::info;
    LogMetadata m_metadata;
};

// Builds the handler of a new logger from its label.
using LogHandlerFactory = std::function<std::unique_ptr<LogHandler>(const QString& label)>;

// The process-wide handler factory. Until bootstrap() is called (and after
// reset()), loggers use a default handler at level info that prints to stderr.
class LoggingSystem {
public:
    LoggingSystem() = delete;
    // Installs the factory and returns the previous one (empty for the default).
    // Existing loggers take a handler from the new factory at their next use.
    static LogHandlerFactory bootstrap(LogHandlerFactory factory);
    static void reset() { bootstrap({}); }
    static std::unique_ptr<LogHandler> makeHandler(const QString& label);
    // Raised by every bootstrap; loggers compare it to notice a new factory.
    static quint64 generation();
};

// A component's logger: Logger("Evaluator").info(message, {{"showInConsole", "true"}}).
// Safe to use from any thread.
class Logger {
public:
    explicit Logger(QString label);
    Logger(const Logger& other);
    Logger& operator=(const Logger& other);

    const QString& label() const { return m_label; }

    void log(LogLevel level, const QString& message, const LogMetadata& metadata = {}) const;
    void trace(const QString& message, const LogMetadata& metadata = {}) const;
    void debug(const QString& message, const LogMetadata& metadata = {}) const;
    void info(const QString& message, const LogMetadata& metadata = {}) const;
    void notice(const QString& message, const LogMetadata& metadata = {}) const;
    void warning(const QString& message, const LogMetadata& metadata = {}) const;
    void error(const QString& message, const LogMetadata& metadata = {}) const;
    void critical(const QString& message, const LogMetadata& metadata = {}) const;

    LogLevel logLevel() const;
    void setLogLevel(LogLevel level);
    std::optional<QString> metadataValue(const QString& key) const;
    void setMetadataValue(const QString& key, const std::optional<QString>& value);
    LogMetadata metadata() const;
    void setMetadata(const LogMetadata& metadata);

private:
    // The current handler, (re)made from the factory when it changed; m_mutex held.
    const std::shared_ptr<const LogHandler>& handlerLocked() const;
    void modify(const std::function<void(LogHandler&)>& change);

    QString m_label;
    mutable std::mutex m_mutex;
    mutable std::shared_ptr<const LogHandler> m_handler;
    mutable quint64 m_generation = 0;
    bool m_customized = false; // level or metadata changed through this logger
};

} // namespace quillmarsh
