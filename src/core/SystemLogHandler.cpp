#include "core/SystemLogHandler.h"

#include "core/ConsoleLogStore.h"

#include <algorithm>
#include <mutex>
#include <syslog.h>

namespace quillmarsh {

namespace {

const QLatin1String kRedacted("<redacted>");

struct SyslogHook {
    std::mutex mutex;
    SystemLogHandler::SyslogWriter writer;
};

SyslogHook& syslogHook() {
    static SyslogHook hook;
    return hook;
}

// Words that make a key name a credential (any case, anywhere in the key).
constexpr const char* credentialWords[] = {"authorization", "token", "ticket", "password", "passwd", "secret",
                                           "api_key", "apikey", "api-key", "signature", "cookie"};

bool namesCredential(QStringView key) {
    for (const char* word : credentialWords)
        if (key.contains(QLatin1String(word), Qt::CaseInsensitive))
            return true;
    return false;
}

QString redact(QStringView text);

// Whole values, blanks included, of metadata keys that name a credential; in
// the other values, what the message's redaction finds. Each value on its own,
// so that one cannot run into the next.
LogMetadata redactMetadata(LogMetadata metadata) {
    for (auto it = metadata.begin(); it != metadata.end(); ++it)
        it.value() = namesCredential(it.key()) ? QString(kRedacted) : redact(it.value());
    return metadata;
}

bool isKeyCharacter(QChar c) {
    return c.isLetterOrNumber() || c.isMark() || c == u'_' || c == u'.' || c == u'-';
}

bool endsValue(QChar c) {
    return c.isSpace() || c == u'&' || c == u';' || c == u',' || c == u'"' || c == u'\'';
}

bool endsUrl(QChar c) {
    return c.isSpace() || c == u'"' || c == u'\'' || c == u'<' || c == u'>' || c == u'`';
}

bool isScheme(QStringView word) {
    if (word.isEmpty() || word.front().unicode() > 0x7F || !word.front().isLetter())
        return false;
    for (QChar c : word)
        if (c.unicode() > 0x7F || !(c.isLetterOrNumber() || c == u'.' || c == u'-'))
            return false;
    return true;
}

// One pass over the text, so the time grows with its length only. Redacted:
// - the value after a key that names a credential and ":" or "=" (header-like
//   "Authorization: Bearer x", "token=x", "\"password\": \"x\""), an
//   authorization scheme word before it included; a cookie's value runs to
//   the end of the line or a quote;
// - in a URL, the password of "user:password@" and the values of the query
//   and fragment parameters.
class Redactor {
public:
    explicit Redactor(QStringView text) : m_text(text) { m_out.reserve(text.size()); }

    QString run() {
        plain(0, m_text.size(), true);
        return std::move(m_out);
    }

private:
    // `urls` is false inside a URL's path, which keeps the nesting to one level.
    void plain(qsizetype from, qsizetype to, bool urls) {
        qsizetype i = from;
        while (i < to) {
            if (!isKeyCharacter(m_text[i])) {
                m_out += m_text[i++];
                continue;
            }
            qsizetype end = i;
            while (end < to && isKeyCharacter(m_text[end]))
                ++end;
            const QStringView word = m_text.sliced(i, end - i);
            if (m_text.sliced(end, to - end).startsWith(u"://") && urls && isScheme(word)) {
                i = url(i, end + 3, to);
                continue;
            }
            m_out += word;
            i = namesCredential(word) ? keyValue(end, to, word.contains(QLatin1String("cookie"), Qt::CaseInsensitive))
                                      : end;
        }
    }

    // After a credential key at `at`: redacts its value, if one follows;
    // returns where scanning goes on.
    qsizetype keyValue(qsizetype at, qsizetype to, bool cookie) {
        qsizetype k = at;
        if (k < to && m_text[k] == u'"')
            ++k;
        while (k < to && m_text[k].isSpace())
            ++k;
        if (k >= to || (m_text[k] != u':' && m_text[k] != u'='))
            return at;
        ++k;
        while (k < to && m_text[k].isSpace())
            ++k;
        if (k < to && m_text[k] == u'"')
            ++k;
        qsizetype end = k;
        if (cookie) {
            while (end < to && m_text[end] != u'"' && m_text[end] != u'\'' && m_text[end] != u'\n' && m_text[end] != u'\r')
                ++end;
        } else {
            end = valueEnd(schemeWordEnd(k, to), to);
            if (end == schemeWordEnd(k, to)) // a lone scheme word is the value itself
                end = valueEnd(k, to);
        }
        if (end == k)
            return at;
        m_out += m_text.sliced(at, k - at);
        m_out += kRedacted;
        return end;
    }

    qsizetype valueEnd(qsizetype from, qsizetype to) const {
        while (from < to && !endsValue(m_text[from]))
            ++from;
        return from;
    }

    // Past "Bearer " (or Basic, Digest, Token) and its blanks; `from` itself otherwise.
    qsizetype schemeWordEnd(qsizetype from, qsizetype to) const {
        qsizetype end = from;
        while (end < to && m_text[end].isLetter())
            ++end;
        const QStringView word = m_text.sliced(from, end - from);
        bool isSchemeWord = false;
        for (const char* name : {"bearer", "basic", "digest", "token"})
            isSchemeWord = isSchemeWord || word.compare(QLatin1String(name), Qt::CaseInsensitive) == 0;
        if (!isSchemeWord || end >= to || !m_text[end].isSpace())
            return from;
        while (end < to && m_text[end].isSpace())
            ++end;
        return end;
    }

    // A URL from `from`, its authority starting at `authority`; returns its end.
    qsizetype url(qsizetype from, qsizetype authority, qsizetype to) {
        qsizetype end = authority;
        while (end < to && !endsUrl(m_text[end]))
            ++end;
        qsizetype hostEnd = authority;
        while (hostEnd < end && m_text[hostEnd] != u'/' && m_text[hostEnd] != u'?' && m_text[hostEnd] != u'#')
            ++hostEnd;
        m_out += m_text.sliced(from, authority - from);
        const QStringView host = m_text.sliced(authority, hostEnd - authority);
        const qsizetype at = host.lastIndexOf(u'@');
        const qsizetype colon = at < 0 ? -1 : host.first(at).indexOf(u':');
        if (colon >= 0) {
            m_out += host.first(colon + 1);
            m_out += kRedacted;
            m_out += host.sliced(at);
        } else {
            m_out += host;
        }
        qsizetype pathEnd = hostEnd;
        while (pathEnd < end && m_text[pathEnd] != u'?' && m_text[pathEnd] != u'#')
            ++pathEnd;
        plain(hostEnd, pathEnd, false);
        parameters(pathEnd, end);
        return end;
    }

    // "?a=1&b" and "#c=3": every value, and every item without a name, redacted.
    void parameters(qsizetype from, qsizetype to) {
        qsizetype i = from;
        while (i < to) {
            m_out += m_text[i++]; // '?', '#' or '&'
            qsizetype end = i;
            while (end < to && m_text[end] != u'&' && m_text[end] != u'#')
                ++end;
            if (end > i) {
                const qsizetype equals = m_text.sliced(i, end - i).indexOf(u'=');
                if (equals >= 0)
                    m_out += m_text.sliced(i, equals + 1);
                m_out += kRedacted;
            }
            i = end;
        }
    }

    QStringView m_text;
    QString m_out;
};

QString redact(QStringView text) { return Redactor(text).run(); }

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

SystemLogHandler::SystemLogHandler(QString label) : m_label(std::move(label)) {}

std::unique_ptr<LogHandler> SystemLogHandler::clone() const {
    return std::make_unique<SystemLogHandler>(*this);
}

void SystemLogHandler::metadataChanged() {
    m_prettyMetadata = prettify(metadata());
    m_syslogMetadata = prettify(redactMetadata(metadata()));
}

std::optional<QString> SystemLogHandler::prettify(const LogMetadata& metadata) {
    if (metadata.isEmpty())
        return std::nullopt;
    QStringList pairs;
    pairs.reserve(metadata.size());
    for (auto it = metadata.cbegin(); it != metadata.cend(); ++it)
        pairs << it.key() + QLatin1Char('=') + it.value();
    return pairs.join(QLatin1Char(' '));
}

QString SystemLogHandler::line(const QString& message, const LogMetadata& callMetadata) const {
    std::optional<QString> rendered = m_syslogMetadata;
    if (!callMetadata.isEmpty()) {
        LogMetadata merged = metadata();
        merged.insert(callMetadata); // the call's value wins on a shared key
        rendered = prettify(redactMetadata(merged));
    }
    return m_label + QLatin1String(": ") + message + QLatin1String("; metadata:") +
           (rendered ? QLatin1Char(' ') + *rendered : QStringLiteral("none"));
}

void SystemLogHandler::log(LogLevel level, const QString& message, const LogMetadata& metadata) const {
    if (!metadata.isEmpty() && metadata.contains(QStringLiteral("showInConsole")))
        ConsoleLogStore::shared()->pushMessage(m_label, level, message, metadata);
    // The metadata part of the line is redacted already: only the message is.
    writeSyslog(line(message, metadata), level, m_label.size() + 2 + message.size());
}

QString SystemLogHandler::redactCredentials(const QString& line) {
    return redact(line);
}

QByteArray SystemLogHandler::syslogText(const QString& line, qsizetype redactedFrom) {
    QStringView kept = line;
    QString cutNote;
    if (line.size() > maximumSyslogCharacters) {
        const qsizetype cut = ConsoleLogStore::cutPosition(line, maximumSyslogCharacters);
        kept = kept.first(cut);
        cutNote = QStringLiteral("... (%1 characters cut)").arg(line.size() - cut);
    }
    const qsizetype split = redactedFrom < 0 ? kept.size() : std::min(redactedFrom, kept.size());
    return escapeControlCharacters(redact(kept.first(split)) + kept.sliced(split).toString() + cutNote).toUtf8();
}

int SystemLogHandler::syslogPriority(LogLevel level) {
    static constexpr int kPriorities[] = {LOG_DEBUG, LOG_DEBUG,   LOG_INFO, LOG_NOTICE,
                                          LOG_WARNING, LOG_ERR, LOG_CRIT};
    return kPriorities[static_cast<int>(level)];
}

void SystemLogHandler::writeSyslog(const QString& line, LogLevel level, qsizetype redactedFrom) {
    const QByteArray text = syslogText(line, redactedFrom);
    const int priority = syslogPriority(level);
    SyslogWriter writer;
    {
        std::lock_guard lock(syslogHook().mutex);
        writer = syslogHook().writer;
    }
    if (writer)
        writer(priority, text);
    else
        ::syslog(priority, "%s", text.constData()); // result ignored: nothing is reported
}

SystemLogHandler::SyslogWriter SystemLogHandler::setSyslogWriter(SyslogWriter writer) {
    std::lock_guard lock(syslogHook().mutex);
    std::swap(syslogHook().writer, writer);
    return writer;
}

LogHandlerFactory SystemLogHandler::factory() {
    return [](const QString& label) { return std::make_unique<SystemLogHandler>(label); };
}

} // namespace quillmarsh
