/*
 * Each Logger builds its handler lazily from a process-wide factory kept in a mutex-guarded
 * registry. A generation counter, raised by every bootstrap, tells a logger that its handler must
 * be rebuilt at its next use. Records are checked against the level and handed to a shared handler
 * outside the logger's lock. Changes of level or metadata clone the handler before they publish
 * it, and they mark the logger customized, so those settings carry over to the handler a new
 * factory makes. When there is no factory, or it yields null, a stderr handler is used.
 */
#include "core/Logger.h"

#include <atomic>
#include <cstdio>

namespace quillmarsh {

namespace {

// Kept in the enum's ascending order; fromString scans this list and allCases returns it
// unchanged.
const QList<LogLevel> kLevels{LogLevel::trace, LogLevel::debug,   LogLevel::info,    LogLevel::notice,
                              LogLevel::warning, LogLevel::error, LogLevel::critical};

// Before bootstrap: records at info and above go to stderr, one line each.
class StandardErrorLogHandler final : public LogHandler {
public:
    // The label is printed at the start of each line, so records from different loggers can be
    // told apart.
    explicit StandardErrorLogHandler(QString label) : m_label(std::move(label)) {}
    // The copy keeps the label together with the base class's level and metadata, which
    // Logger::modify relies on when it clones.
    std::unique_ptr<LogHandler> clone() const override {
        return std::make_unique<StandardErrorLogHandler>(*this);
    }
    void log(LogLevel level, const QString& message, const LogMetadata& metadata) const override {
        // The call's metadata is inserted over the handler's, so a key in both takes the call's
        // value. For example, handler {a=1} and call {a=2, b=3} print " a=2 b=3", in key order.
        LogMetadata merged = this->metadata();
        merged.insert(metadata);
        QString line = m_label + QLatin1String(": ") + toString(level) + QLatin1String(": ") + message;
        for (auto it = merged.cbegin(); it != merged.cend(); ++it)
            line += QLatin1Char(' ') + it.key() + QLatin1Char('=') + it.value();
        std::fprintf(stderr, "%s\n", line.toUtf8().constData());
    }

private:
    QString m_label;
};

// The factory is read and swapped only under the mutex. The generation is atomic, so every log
// call can compare it without taking that mutex.
struct Registry {
    std::mutex mutex;
    LogHandlerFactory factory;
    std::atomic<quint64> generation{1};
};

Registry& registry() {
    static Registry instance;
    return instance;
}

} // namespace

QString toString(LogLevel level) {
    switch (level) {
    case LogLevel::trace: return QStringLiteral("trace");
    case LogLevel::debug: return QStringLiteral("debug");
    case LogLevel::info: return QStringLiteral("info");
    case LogLevel::notice: return QStringLiteral("notice");
    case LogLevel::warning: return QStringLiteral("warning");
    case LogLevel::error: return QStringLiteral("error");
    case LogLevel::critical: return QStringLiteral("critical");
    }
    // Reached only for a value outside the enum's seven cases.
    return {};
}

// The match is exact and case-sensitive: "Info" yields nullopt.
template <> std::optional<LogLevel> fromString<LogLevel>(const QString& text) {
    for (LogLevel level : kLevels)
        if (toString(level) == text)
            return level;
    return std::nullopt;
}

template <> QList<LogLevel> allCases<LogLevel>() { return kLevels; }

std::optional<QString> LogHandler::metadataValue(const QString& key) const {
    auto it = m_metadata.constFind(key);
    if (it == m_metadata.cend())
        return std::nullopt;
    return *it;
}

// metadataChanged fires even when a removed key was not present.
void LogHandler::setMetadataValue(const QString& key, const std::optional<QString>& value) {
    if (value)
        m_metadata.insert(key, *value);
    else
        m_metadata.remove(key);
    metadataChanged();
}

void LogHandler::setMetadata(const LogMetadata& metadata) {
    m_metadata = metadata;
    metadataChanged();
}

LogHandlerFactory LoggingSystem::bootstrap(LogHandlerFactory factory) {
    Registry& r = registry();
    std::lock_guard lock(r.mutex);
    // The swap leaves the old factory in the argument, which is then returned to the caller.
    std::swap(r.factory, factory);
    r.generation.fetch_add(1);
    return factory;
}

// The factory is copied under the lock but called after it is released. A factory that itself
// makes loggers therefore does not block on the non-recursive registry mutex.
std::unique_ptr<LogHandler> LoggingSystem::makeHandler(const QString& label) {
    LogHandlerFactory factory;
    {
        Registry& r = registry();
        std::lock_guard lock(r.mutex);
        factory = r.factory;
    }
    if (factory)
        if (auto handler = factory(label))
            return handler;
    return std::make_unique<StandardErrorLogHandler>(label);
}

quint64 LoggingSystem::generation() { return registry().generation.load(); }

Logger::Logger(QString label) : m_label(std::move(label)) {}

// The copy shares the other logger's handler pointer. This holds because a shared handler is never
// changed: modify replaces it with a clone.
Logger::Logger(const Logger& other) : m_label(other.m_label) {
    std::lock_guard lock(other.m_mutex);
    m_handler = other.m_handler;
    m_generation = other.m_generation;
    m_customized = other.m_customized;
}

Logger& Logger::operator=(const Logger& other) {
    if (this == &other)
        return *this;
    // The self-assignment check must come first, since locking the same std::mutex twice is
    // undefined. scoped_lock takes both mutexes without depending on their order.
    std::scoped_lock lock(m_mutex, other.m_mutex);
    m_label = other.m_label;
    m_handler = other.m_handler;
    m_generation = other.m_generation;
    m_customized = other.m_customized;
    return *this;
}

// A handler is rebuilt when there is none yet or when bootstrap ran since it was made. If
// setLogLevel(debug) came before a bootstrap, the next use builds from the new factory and
// reapplies debug. An uncustomized logger instead takes the new factory's defaults.
const std::shared_ptr<const LogHandler>& Logger::handlerLocked() const {
    const quint64 current = LoggingSystem::generation();
    if (m_handler && m_generation == current)
        return m_handler;
    std::shared_ptr<LogHandler> fresh = LoggingSystem::makeHandler(m_label);
    if (m_handler && m_customized) {
        fresh->setLogLevel(m_handler->logLevel());
        fresh->setMetadata(m_handler->metadata());
    }
    m_handler = std::move(fresh);
    m_generation = current;
    return m_handler;
}

void Logger::log(LogLevel level, const QString& message, const LogMetadata& metadata) const {
    // The shared_ptr is copied under the lock, which keeps the handler alive even if modify
    // replaces m_handler during the write.
    std::shared_ptr<const LogHandler> handler;
    {
        std::lock_guard lock(m_mutex);
        handler = handlerLocked();
    }
    // Handlers are immutable once shared, so the record is written without the lock.
    if (level >= handler->logLevel())
        handler->log(level, message, metadata);
}

void Logger::trace(const QString& m, const LogMetadata& md) const { log(LogLevel::trace, m, md); }
void Logger::debug(const QString& m, const LogMetadata& md) const { log(LogLevel::debug, m, md); }
void Logger::info(const QString& m, const LogMetadata& md) const { log(LogLevel::info, m, md); }
void Logger::notice(const QString& m, const LogMetadata& md) const { log(LogLevel::notice, m, md); }
void Logger::warning(const QString& m, const LogMetadata& md) const { log(LogLevel::warning, m, md); }
void Logger::error(const QString& m, const LogMetadata& md) const { log(LogLevel::error, m, md); }
void Logger::critical(const QString& m, const LogMetadata& md) const { log(LogLevel::critical, m, md); }

LogLevel Logger::logLevel() const {
    std::lock_guard lock(m_mutex);
    // A read can also rebuild the handler, so it needs the lock like log does.
    return handlerLocked()->logLevel();
}

std::optional<QString> Logger::metadataValue(const QString& key) const {
    std::lock_guard lock(m_mutex);
    return handlerLocked()->metadataValue(key);
}

LogMetadata Logger::metadata() const {
    std::lock_guard lock(m_mutex);
    return handlerLocked()->metadata();
}

// Copy on write: records being written on other threads keep the old handler.
void Logger::modify(const std::function<void(LogHandler&)>& change) {
    std::lock_guard lock(m_mutex);
    // Going through handlerLocked first means a pending factory change is applied before the edit,
    // so the edit is not lost at the next use.
    std::shared_ptr<LogHandler> copy = handlerLocked()->clone();
    change(*copy);
    m_handler = std::move(copy);
    m_customized = true;
}

void Logger::setLogLevel(LogLevel level) {
    modify([level](LogHandler& h) { h.setLogLevel(level); });
}

void Logger::setMetadataValue(const QString& key, const std::optional<QString>& value) {
    modify([&](LogHandler& h) { h.setMetadataValue(key, value); });
}

void Logger::setMetadata(const LogMetadata& metadata) {
    modify([&](LogHandler& h) { h.setMetadata(metadata); });
}

} // namespace quillmarsh
