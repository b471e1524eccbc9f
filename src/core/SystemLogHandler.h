#pragma once

#include "core/Logger.h"

#include <QByteArray>
#include <functional>

namespace quillmarsh {

// The handler installed for every logger at start-up: copies records
// marked "showInConsole" into ConsoleLogStore::shared() and writes every record it
// receives to the system log as one line.
class SystemLogHandler final : public LogHandler {
public:
    // Receives (priority, line) instead of ::syslog; for tests.
    using SyslogWriter = std::function<void(int priority, const QByteArray& line)>;

    explicit SystemLogHandler(QString label);

    std::unique_ptr<LogHandler> clone() const override;
    void log(LogLevel level, const QString& message, const LogMetadata& metadata) const override;

    const QString& label() const { return m_label; }
    // The rendering of metadata(); absent while it is empty.
    const std::optional<QString>& prettyMetadata() const { return m_prettyMetadata; }

    // "k=v" pairs joined by single spaces in map order; absent for an empty map.
    static std::optional<QString> prettify(const LogMetadata& metadata);
    // The line of a record, as specified: "<label>: <message>; metadata: <pairs>" or
    // "...; metadata:none"; values of metadata keys naming a credential (any
    // case) are already "<redacted>" in it, and the other values are redacted
    // as redactCredentials does, each value on its own.
    QString line(const QString& message, const LogMetadata& callMetadata) const;
    // Characters of a line that reach the system log; the rest is cut.
    static constexpr qsizetype maximumSyslogCharacters = 8192;
    // The line with credentials redacted: values after keys naming one
    // (authorization, token, ticket, password, secret, api key, signature,
    // cookie) and in URLs the password and the query's values. Time linear
    // in the length. Pure.
    static QString redactCredentials(const QString& line);
    // The bytes given to syslog for a line: its first maximumSyslogCharacters,
    // credentials redacted, control characters escaped. The characters from
    // redactedFrom on (none when negative) are redacted already and kept as
    // they are. Pure.
    static QByteArray syslogText(const QString& line, qsizetype redactedFrom = -1);
    // The system-log priority of a level: 7 trace/debug, 6 info ... 2 critical.
    static int syslogPriority(LogLevel level);
    // syslog(priority, "%s", syslogText(line, redactedFrom)), or the installed writer.
    static void writeSyslog(const QString& line, LogLevel level, qsizetype redactedFrom = -1);
    // Installs a writer in place of ::syslog (empty: ::syslog again); returns the previous one.
    static SyslogWriter setSyslogWriter(SyslogWriter writer);
    // The factory that the application installs with LoggingSystem::bootstrap.
    static LogHandlerFactory factory();

protected:
    void metadataChanged() override;

private:
    QString m_label;
    std::optional<QString> m_prettyMetadata;
    std::optional<QString> m_syslogMetadata; // prettyMetadata with credentials redacted
};

} // namespace quillmarsh
