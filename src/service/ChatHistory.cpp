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

// The conversations of signed-out callers, as a condition on a row and the value it takes.
const QString signedOutRows = QStringLiteral("account LIKE ? AND ");
QString signedOutPattern() { return ChatHistory::signedOutAccount(QString()) + QLatin1Char('%'); }

// Where an owner's own conversation, for a name another owner holds, is derived from.
const QUuid derivedIds = QUuid::fromString(QStringLiteral("{6f1d2c4e-3b8a-4f5e-9c71-0a2b4d6e8f13}"));

// On PostgreSQL the chat history's steps take this lock (held to their
// commit), as they take SQLite's write lock there: one step at a time in
// every process, so that two evictions never cross.
constexpr qint64 historyLock = 0x63686174; // "chat"

QString idText(const QUuid& id) { return id.toString(QUuid::WithoutBraces).toUpper(); }

} // namespace

QString ChatHistory::newId() { return idText(QUuid::createUuid()); }

QString ChatHistory::canonicalId(const QString& named)
{
    const QUuid id = QUuid::fromString(named);
    return id.isNull() ? QString() : idText(id);
}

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

// One commit for all the statements of a step, and no other writer of the
// history between them, on either engine: a conversation's removal, or its
// placing, is never seen half done by another process, nor left so by a crash.
void ChatHistory::inTransaction(const std::function<void()>& work)
{
    m_db.inTransaction([&] {
        if (m_db.settings().engine == DatabaseSettings::Engine::postgresql)
            m_db.run(QStringLiteral("SELECT pg_advisory_xact_lock(%1)").arg(historyLock));
        work();
    });
}

ChatHistory::Begun ChatHistory::begin(const QString& named, const Owner& owner)
{
    Begun begun;
    inTransaction([&] { placeExchange(named, owner, begun); });
    return begun;
}

// A name nobody holds becomes the owner's conversation: the client names a
// new chat's conversation with its first prompt. One another owner holds
// leads to the owner's own, derived from it (and from that, should another
// hold that too), so every prompt naming it goes on in the same one.
QString ChatHistory::conversationFor(const QString& named, const Owner& owner)
{
    QString id = canonicalId(named);
    for (int step = 0; !id.isEmpty() && step < 4; ++step) {
        const auto found = rows(QStringLiteral("SELECT account FROM chat_conversations WHERE conversation_id = ?"), {id});
        if (found.isEmpty() || found[0][0].toString() == owner.account)
            return id;
        id = idText(QUuid::createUuidV5(derivedIds, owner.account + QLatin1Char('\n') + id));
    }
    return newId();
}

void ChatHistory::placeExchange(const QString& named, const Owner& owner, Begun& begun)
{
    begun.conversationId = conversationFor(named, owner);
    // A store of an earlier version beside this one takes no lock: what it
    // made meanwhile under this id is not the owner's.
    for (;;) {
        m_db.run(QStringLiteral("INSERT INTO chat_conversations (conversation_id, account, client, next_place, bytes,"
                                " extended) VALUES (?, ?, ?, 0, 0, 0) ON CONFLICT (conversation_id) DO NOTHING"),
                 {begun.conversationId, owner.account, owner.client});
        const auto place = rows(QStringLiteral("UPDATE chat_conversations SET next_place = next_place + 1,"
                                               " extended = %1 WHERE conversation_id = ? AND account = ?"
                                               " RETURNING next_place")
                                    .arg(nextExtended),
                                {begun.conversationId, owner.account});
        if (!place.isEmpty()) {
            begun.place = place[0][0].toLongLong() - 1;
            break;
        }
        begun.conversationId = newId();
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
    if (!keepable(prompt) || !keepable(answer))
        throw StoreError(StoreError::badRequest, QStringLiteral("the text holds a NUL character, which is not kept"));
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

std::optional<QString> ChatHistory::leastRecent(const char* column, const QString& holder, const QString& kept,
                                                bool signedOutOnly)
{
    QString where = holder.isEmpty() ? QString()
                    : column        ? QStringLiteral("%1 = ? AND ").arg(QLatin1String(column))
                                    : QStringLiteral("(account = ? OR client = ?) AND ");
    QVariantList values;
    if (!holder.isEmpty())
        values << holder;
    if (!holder.isEmpty() && !column)
        values << holder;
    if (signedOutOnly) {
        where += signedOutRows;
        values << signedOutPattern();
    }
    values << kept;
    const auto found = rows(QStringLiteral("SELECT conversation_id FROM chat_conversations WHERE %1"
                                           "conversation_id <> ? ORDER BY extended, conversation_id LIMIT 1")
                                .arg(where),
                            values);
    if (found.isEmpty())
        return std::nullopt;
    return found[0][0].toString();
}

// The conversation just extended goes last, and only if it alone is too
// large. Past a holder's share the caller extending gives up its own
// conversations first (others at its client only once it has none left),
// and past the bound in all the holder keeping most gives way (of equal
// ones, the one whose least recently extended conversation is oldest). A
// signed-out caller makes room only among signed-out callers'
// conversations: when there are none, its own goes.
void ChatHistory::evict(const QString& kept, const Owner& owner)
{
    const bool signedOut = owner.account.startsWith(signedOutAccount(QString()));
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
                victim = leastRecent(column, holder, kept, signedOut);
            if (!victim)
                break;
            remove(*victim);
        }
    }
    const QString among = signedOut ? signedOutRows : QString();
    QVariantList amongValues;
    for (int part = 0; part < 2; ++part)
        amongValues << (signedOut ? QVariantList{signedOutPattern(), kept} : QVariantList{kept});
    for (;;) {
        const QVariantList all =
            rows(QStringLiteral("SELECT COUNT(*), COALESCE(SUM(bytes), 0) FROM chat_conversations")).value(0);
        const bool tooLarge = all.value(1).toLongLong() > m_limits.totalBytes;
        if (!tooLarge && all.value(0).toLongLong() <= m_limits.conversations)
            return;
        const auto largest = rows(QStringLiteral("SELECT holder FROM (SELECT account AS holder, SUM(bytes) AS b,"
                                                 " COUNT(*) AS n, MIN(extended) AS e FROM chat_conversations"
                                                 " WHERE %2conversation_id <> ? GROUP BY account"
                                                 " UNION ALL SELECT client, SUM(bytes), COUNT(*), MIN(extended) FROM"
                                                 " chat_conversations WHERE %2conversation_id <> ? GROUP BY client) h"
                                                 " ORDER BY %1 DESC, e, holder LIMIT 1")
                                      .arg(tooLarge ? QStringLiteral("b") : QStringLiteral("n"), among),
                                  amongValues);
        const std::optional<QString> victim =
            largest.isEmpty() ? std::nullopt : leastRecent(nullptr, largest[0][0].toString(), kept, signedOut);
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
