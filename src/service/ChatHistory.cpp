#include "service/ChatHistory.h"

#include "service/StoreDatabase.h"
#include "service/StoreError.h"

#include <QSqlRecord>
#include <QUuid>
#include <QVariant>

namespace quillmarsh {

namespace {

// What an exchange keeps: its two turns, each with its role, as UTF-16.
qint64 exchangeBytes(const QString& prompt, const QString& answer)
{
    return qint64(prompt.size() + answer.size() + QStringLiteral("user").size() + QStringLiteral("assistant").size())
           * qint64(sizeof(QChar));
}

// An exchange is reserved as its prompt goes out, and kept (context) once
// its answer goes to its client.
enum ExchangeState { reserved = 0, kept = 2 };

// Recency without a clock, the same for every process: one past the most recent.
const QString nextExtended = QStringLiteral("(SELECT COALESCE(MAX(extended), 0) + 1 FROM chat_conversations)");

} // namespace

QString ChatHistory::newId() { return QUuid::createUuid().toString(QUuid::WithoutBraces).toUpper(); }

QStringList ChatHistory::schemaStatements()
{
    return {
        QStringLiteral("CREATE TABLE IF NOT EXISTS chat_conversations (conversation_id TEXT PRIMARY KEY,"
                       " account TEXT NOT NULL, client TEXT NOT NULL, next_place BIGINT NOT NULL,"
                       " bytes BIGINT NOT NULL, extended BIGINT NOT NULL)"),
        QStringLiteral("CREATE INDEX IF NOT EXISTS chat_conversations_account ON chat_conversations (account, extended)"),
        QStringLiteral("CREATE INDEX IF NOT EXISTS chat_conversations_client ON chat_conversations (client, extended)"),
        QStringLiteral("CREATE INDEX IF NOT EXISTS chat_conversations_extended ON chat_conversations (extended)"),
        QStringLiteral("CREATE TABLE IF NOT EXISTS chat_exchanges (conversation_id TEXT NOT NULL, place BIGINT NOT NULL,"
                       " prompt TEXT NOT NULL, answer TEXT NOT NULL, answer_id TEXT NOT NULL, state INTEGER NOT NULL,"
                       " bytes BIGINT NOT NULL, PRIMARY KEY (conversation_id, place))"),
    };
}

// Every row at once: a statement left unfinished would keep its read open
// on SQLite, and a write on the same connection could then not begin.
QList<QVariantList> ChatHistory::rows(const QString& sql, const QVariantList& values)
{
    QSqlQuery query = m_db.run(sql, values);
    QList<QVariantList> rows;
    while (query.next()) {
        QVariantList row;
        for (int column = 0; column < query.record().count(); ++column)
            row << query.value(column);
        rows << row;
    }
    query.finish();
    return rows;
}

// On SQLite one commit for all the statements of a step, and no other
// writer between them. PostgreSQL's statements (prepared by its driver, which
// takes no BEGIN) each commit on their own.
template <typename Work>
void ChatHistory::inTransaction(Work work)
{
    if (m_db.settings().engine != DatabaseSettings::Engine::sqlite)
        return work();
    m_db.run(QStringLiteral("BEGIN IMMEDIATE"));
    try {
        work();
    } catch (...) {
        try {
            m_db.run(QStringLiteral("ROLLBACK"));
        } catch (const StoreError&) {
            // The statement's own failure is what the caller hears of.
        }
        throw;
    }
    m_db.run(QStringLiteral("COMMIT"));
}

ChatHistory::Begun ChatHistory::begin(const QString& named, const Owner& owner)
{
    Begun begun;
    inTransaction([&] { placeExchange(named, owner, begun); });
    return begun;
}

void ChatHistory::placeExchange(const QString& named, const Owner& owner, Begun& begun)
{
    if (!named.isEmpty()) {
        const auto found = rows(QStringLiteral("SELECT account FROM chat_conversations WHERE conversation_id = ?"),
                                {named});
        if (!found.isEmpty() && found[0][0].toString() == owner.account)
            begun.conversationId = named;
    }
    if (begun.conversationId.isEmpty())
        begun.conversationId = newId();
    // Another process may drop it meanwhile: then it starts again, as the owner's.
    for (bool placed = false; !placed;) {
        m_db.run(QStringLiteral("INSERT INTO chat_conversations (conversation_id, account, client, next_place, bytes,"
                                " extended) VALUES (?, ?, ?, 0, 0, 0) ON CONFLICT (conversation_id) DO NOTHING"),
                 {begun.conversationId, owner.account, owner.client});
        const auto place = rows(QStringLiteral("UPDATE chat_conversations SET next_place = next_place + 1,"
                                               " extended = %1 WHERE conversation_id = ? RETURNING next_place")
                                    .arg(nextExtended),
                                {begun.conversationId});
        placed = !place.isEmpty();
        if (placed)
            begun.place = place[0][0].toLongLong() - 1;
    }
    m_db.run(QStringLiteral("INSERT INTO chat_exchanges (conversation_id, place, prompt, answer, answer_id, state, bytes)"
                            " VALUES (?, ?, '', '', '', ?, 0)"),
             {begun.conversationId, begun.place, int(reserved)});
    evict(begun.conversationId, owner);
    // A prompt goes with its answer: the assistant never sees an answer without its question.
    const auto turns = rows(QStringLiteral("SELECT prompt, answer FROM chat_exchanges WHERE conversation_id = ?"
                                           " AND state = ? ORDER BY place"),
                            {begun.conversationId, int(kept)});
    for (const QVariantList& turn : turns)
        begun.turns << Turn{QStringLiteral("user"), turn[0].toString()}
                    << Turn{QStringLiteral("assistant"), turn[1].toString()};
}

void ChatHistory::extend(const QString& conversationId, qint64 bytes)
{
    m_db.run(QStringLiteral("UPDATE chat_conversations SET bytes = bytes + ?, extended = %1 WHERE conversation_id = ?")
                 .arg(nextExtended),
             {bytes, conversationId});
}

void ChatHistory::answered(const QString& conversationId, qint64 place, const QString& prompt, const QString& answer,
                           const QString& answerId)
{
    const qint64 bytes = exchangeBytes(prompt, answer);
    // One too large for any conversation would go at once: it is never written.
    if (bytes > m_limits.bytesPerConversation)
        return abandon(conversationId, place);
    inTransaction([&] { keep(conversationId, place, prompt, answer, answerId, bytes); });
}

void ChatHistory::keep(const QString& conversationId, qint64 place, const QString& prompt, const QString& answer,
                       const QString& answerId, qint64 bytes)
{
    QSqlQuery written = m_db.run(QStringLiteral("UPDATE chat_exchanges SET prompt = ?, answer = ?, answer_id = ?,"
                                                " state = ?, bytes = ? WHERE conversation_id = ? AND place = ? AND state = ?"),
                                 {prompt, answer, answerId, int(kept), bytes, conversationId, place, int(reserved)});
    if (written.numRowsAffected() < 1)
        return; // dropped meanwhile
    extend(conversationId, bytes);
    trim(conversationId);
    const auto owner = rows(QStringLiteral("SELECT account, client FROM chat_conversations WHERE conversation_id = ?"),
                            {conversationId});
    if (!owner.isEmpty())
        evict(conversationId, Owner{owner[0][0].toString(), owner[0][1].toString()});
}

void ChatHistory::abandon(const QString& conversationId, qint64 place)
{
    inTransaction([&] { drop(conversationId, place); });
}

void ChatHistory::drop(const QString& conversationId, qint64 place)
{
    const auto gone = rows(QStringLiteral("DELETE FROM chat_exchanges WHERE conversation_id = ? AND place = ?"
                                          " RETURNING bytes"),
                           {conversationId, place});
    if (!gone.isEmpty() && gone[0][0].toLongLong() > 0)
        m_db.run(QStringLiteral("UPDATE chat_conversations SET bytes = bytes - ? WHERE conversation_id = ?"),
                 {gone[0][0].toLongLong(), conversationId});
}

std::optional<QString> ChatHistory::answer(const QString& conversationId, const QString& account,
                                           const QString& answerId)
{
    const auto found = rows(QStringLiteral("SELECT e.answer FROM chat_exchanges e JOIN chat_conversations c"
                                           " ON c.conversation_id = e.conversation_id WHERE e.conversation_id = ?"
                                           " AND c.account = ? AND e.answer_id = ? AND e.state = ?"),
                            {conversationId, account, answerId, int(kept)});
    if (found.isEmpty())
        return std::nullopt;
    return found[0][0].toString();
}

// The oldest exchanges answered go first; those still waiting for their
// answer hold nothing yet.
void ChatHistory::trim(const QString& conversationId)
{
    const auto exchanges = rows(QStringLiteral("SELECT place, bytes FROM chat_exchanges WHERE conversation_id = ?"
                                               " AND state > ? ORDER BY place"),
                                {conversationId, int(reserved)});
    QList<std::pair<qint64, qint64>> answered;
    qint64 bytes = 0;
    for (const QVariantList& exchange : exchanges) {
        answered.append({exchange[0].toLongLong(), exchange[1].toLongLong()});
        bytes += answered.constLast().second;
    }
    qint64 dropped = 0;
    for (qsizetype oldest = 0; oldest < answered.size(); ++oldest) {
        if (2 * (answered.size() - oldest) <= m_limits.turnsPerConversation
            && bytes - dropped <= m_limits.bytesPerConversation)
            break;
        m_db.run(QStringLiteral("DELETE FROM chat_exchanges WHERE conversation_id = ? AND place = ?"),
                 {conversationId, answered[oldest].first});
        dropped += answered[oldest].second;
    }
    if (dropped > 0)
        m_db.run(QStringLiteral("UPDATE chat_conversations SET bytes = bytes - ? WHERE conversation_id = ?"),
                 {dropped, conversationId});
}

std::optional<QString> ChatHistory::leastRecent(const char* column, const QString& holder, const QString& kept)
{
    const QString where = holder.isEmpty() ? QString()
                          : column        ? QStringLiteral("%1 = ? AND ").arg(QLatin1String(column))
                                          : QStringLiteral("(account = ? OR client = ?) AND ");
    QVariantList values;
    if (!holder.isEmpty())
        values << holder;
    if (!holder.isEmpty() && !column)
        values << holder;
    values << kept;
    const auto found = rows(QStringLiteral("SELECT conversation_id FROM chat_conversations WHERE %1"
                                           "conversation_id <> ? ORDER BY extended LIMIT 1")
                                .arg(where),
                            values);
    if (found.isEmpty())
        return std::nullopt;
    return found[0][0].toString();
}

// The conversation just extended goes last, and only if it alone is too
// large. Past a holder's share the caller extending gives up its own
// conversations first (others at its client key only once it has none
// left), and past the bound in all the holder keeping most gives way.
void ChatHistory::evict(const QString& kept, const Owner& owner)
{
    for (const auto& [column, holder] : {std::pair{"account", owner.account}, std::pair{"client", owner.client}}) {
        for (;;) {
            const QVariantList held = rows(QStringLiteral("SELECT COUNT(*), COALESCE(SUM(bytes), 0) FROM"
                                                          " chat_conversations WHERE %1 = ?")
                                               .arg(QLatin1String(column)),
                                           {holder})
                                          .value(0);
            if (held.value(0).toLongLong() <= m_limits.conversationsPerHolder()
                && held.value(1).toLongLong() <= m_limits.bytesPerHolder())
                break;
            std::optional<QString> victim = leastRecent("account", owner.account, kept);
            if (!victim)
                victim = leastRecent(column, holder, kept);
            if (!victim)
                break;
            remove(*victim);
        }
    }
    for (;;) {
        const QVariantList all =
            rows(QStringLiteral("SELECT COUNT(*), COALESCE(SUM(bytes), 0) FROM chat_conversations")).value(0);
        const bool tooLarge = all.value(1).toLongLong() > m_limits.totalBytes;
        if (!tooLarge && all.value(0).toLongLong() <= m_limits.conversations)
            return;
        const auto largest = rows(QStringLiteral("SELECT holder FROM (SELECT account AS holder, SUM(bytes) AS b,"
                                                 " COUNT(*) AS n FROM chat_conversations GROUP BY account"
                                                 " UNION ALL SELECT client, SUM(bytes), COUNT(*) FROM"
                                                 " chat_conversations GROUP BY client) h ORDER BY %1 DESC LIMIT 1")
                                      .arg(tooLarge ? QStringLiteral("b") : QStringLiteral("n")));
        std::optional<QString> victim;
        if (!largest.isEmpty())
            victim = leastRecent(nullptr, largest[0][0].toString(), kept);
        if (!victim)
            victim = leastRecent(nullptr, QString(), kept);
        remove(victim.value_or(kept));
        if (!victim)
            return;
    }
}

void ChatHistory::remove(const QString& conversationId)
{
    m_db.run(QStringLiteral("DELETE FROM chat_exchanges WHERE conversation_id = ?"), {conversationId});
    m_db.run(QStringLiteral("DELETE FROM chat_conversations WHERE conversation_id = ?"), {conversationId});
}

} // namespace quillmarsh
