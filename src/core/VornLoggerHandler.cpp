/*
 * A log handler that writes each message as one syslog line, after removing credential values and
 * escaping control characters. It also hands messages whose metadata holds showInConsole to
 * VornLoggerStore. metadataChanged caches two rendered forms of the handler's metadata, full and
 * redacted, and line() uses the redacted cache unless the call brings metadata of its own. The
 * syslog output can be swapped for a writer function that all handlers share, guarded by a mutex.
 */
#include "core/VornLoggerHandler.h"

#include "core/VornLoggerStore.h"

#include <QRegularExpression>
#include <mutex>
#include <syslog.h>

namespace quillmarsh {

namespace {

const QLatin1String kRedacted("<redacted>");

// One writer serves the whole process; an empty writer means ::syslog is used.
struct SyslogHook {
    std::mutex mutex;
    VornLoggerHandler::SyslogWriter writer;
};

SyslogHook& syslogHook() {
    static SyslogHook hook;
    return hook;
}

// A metadata pair "key=value" (as rendered in the line) or a header-like fragment
// in the message ("Authorization: Bearer x", "token=x", "\"ticket\": \"x\"") whose
// key names a credential. The value runs to the next blank or separator; an
// authorization scheme word before it is kept out of the log as well.
const QRegularExpression& credentialPattern() {
    // Group 1 is the key with its separator and optional quotes, and group 2 is the value. For
    // example "Authorization: Bearer abc" keeps group 1 and loses "Bearer abc", and in
    // "token=x&y=1" the value stops at the ampersand.
    static const QRegularExpression pattern(
        QStringLiteral(R"re(([\w.-]*(?:authorization|token|ticket)[\w.-]*"?\s*[:=]\s*"?)((?:(?:bearer|basic|digest|token)\s+)?[^\s&;,"']+))re"),
        QRegularExpression::CaseInsensitiveOption);
    return pattern;
}

bool namesCredential(const QString& key) {
    // This is a substring test in any case, so keys such as accessToken or ticketId count as
    // credentials.
    for (const char* word : {"authorization", "token", "ticket"})
        if (key.contains(QLatin1String(word), Qt::CaseInsensitive))
            return true;
    return false;
}

// Whole values, blanks included, of metadata keys that name a credential.
LogMetadata redactMetadata(LogMetadata metadata) {
    for (auto it = metadata.begin(); it != metadata.end(); ++it)
        if (namesCredential(it.key()))
            it.value() = kRedacted;
    return metadata;
}

QString redactCredentials(const QString& line) {
    QString result;
    qsizetype last = 0;
    auto it = credentialPattern().globalMatch(line);
    while (it.hasNext()) {
        const auto match = it.next();
        // Text between matches is copied unchanged and only group 2 is replaced, so "token=x&y=1"
        // becomes "token=<redacted>&y=1".
        result += QStringView(line).mid(last, match.capturedStart(2) - last);
        result += kRedacted;
        last = match.capturedEnd(2);
    }
    result += QStringView(line).mid(last);
    return result;
}

// Control characters would let a message forge extra syslog lines.
QString escapeControlCharacters(const QString& text) {
    QString result;
    result.reserve(text.size());
    for (QChar c : text) {
        const char16_t u = c.unicode();
        if (u == '\n')
            result += QLatin1String("\\n");
        else if (u == '\r')
            result += QLatin1String("\\r");
        else if (u == '\t')
            result += QLatin1String("\\t");
        else if (u < 0x20 || u == 0x7F || (u >= 0x80 && u < 0xA0) || u == 0x2028 || u == 0x2029)
            result += QStringLiteral("\\u{%1}").arg(int(u), 0, 16);
        else
            result += c;
    }
    return result;
}

} // namespace

VornLoggerHandler::VornLoggerHandler(QString label) : m_label(std::move(label)) {}

std::unique_ptr<LogHandler> VornLoggerHandler::clone() const {
    return std::make_unique<VornLoggerHandler>(*this);
}

void VornLoggerHandler::metadataChanged() {
    // Both forms are rebuilt on every change, so line() can reuse the redacted one without extra
    // work per message.
    m_prettyMetadata = prettify(metadata());
    m_syslogMetadata = prettify(redactMetadata(metadata()));
}

std::optional<QString> VornLoggerHandler::prettify(const LogMetadata& metadata) {
    // Empty metadata renders as nothing, which line() shows as none.
    if (metadata.isEmpty())
        return std::nullopt;
    QStringList pairs;
    pairs.reserve(metadata.size());
    for (auto it = metadata.cbegin(); it != metadata.cend(); ++it)
        pairs << it.key() + QLatin1Char('=') + it.value();
    return pairs.join(QLatin1Char(' '));
}

QString VornLoggerHandler::line(const QString& message, const LogMetadata& callMetadata) const {
    std::optional<QString> rendered = m_syslogMetadata;
    if (!callMetadata.isEmpty()) {
        LogMetadata merged = metadata();
        merged.insert(callMetadata); // the call's value wins on a shared key
        rendered = prettify(redactMetadata(merged));
    }
    // For example, label net, message up and no metadata give "net: up; metadata:none".
    return m_label + QLatin1String(": ") + message + QLatin1String("; metadata:") +
           (rendered ? QLatin1Char(' ') + *rendered : QStringLiteral("none"));
}

void VornLoggerHandler::log(LogLevel level, const QString& message, const LogMetadata& metadata) const {
    // The store receives the message and metadata as given; redaction and escaping apply only to
    // the syslog text.
    if (!metadata.isEmpty() && metadata.contains(QStringLiteral("showInConsole")))
        VornLoggerStore::shared()->pushMessage(m_label, level, message, metadata);
    writeSyslog(line(message, metadata), level);
}

QByteArray VornLoggerHandler::syslogText(const QString& line) {
    return escapeControlCharacters(redactCredentials(line)).toUtf8();
}

int VornLoggerHandler::syslogPriority(LogLevel level) {
    static constexpr int kPriorities[] = {LOG_DEBUG, LOG_DEBUG,   LOG_INFO, LOG_NOTICE,
                                          LOG_WARNING, LOG_ERR, LOG_CRIT};
    // The level's integer value indexes the table, so the table needs one entry per LogLevel value
    // in declaration order. The first two entries share LOG_DEBUG.
    return kPriorities[static_cast<int>(level)];
}

void VornLoggerHandler::writeSyslog(const QString& line, LogLevel level) {
    const QByteArray text = syslogText(line);
    const int priority = syslogPriority(level);
    SyslogWriter writer;
    {
        std::lock_guard lock(syslogHook().mutex);
        // The writer is copied under the lock and called after it. A writer that logs or calls
        // setSyslogWriter therefore does not block on the non-recursive mutex.
        writer = syslogHook().writer;
    }
    if (writer)
        writer(priority, text);
    else
        ::syslog(priority, "%s", text.constData()); // result ignored: nothing is reported
}

VornLoggerHandler::SyslogWriter VornLoggerHandler::setSyslogWriter(SyslogWriter writer) {
    std::lock_guard lock(syslogHook().mutex);
    // Returns the previous writer; passing an empty one restores ::syslog.
    std::swap(syslogHook().writer, writer);
    return writer;
}

LogHandlerFactory VornLoggerHandler::factory() {
    return [](const QString& label) { return std::make_unique<VornLoggerHandler>(label); };
}

} // namespace quillmarsh
