#pragma once

#include <QList>
#include <QString>
#include <QStringList>
#include <QVariantList>
#include <functional>
#include <optional>

namespace quillmarsh {

class StoreDatabase;

// The earlier turns of the conversations the chat relay started, resent with
// each prompt, kept in the store's database: every process sharing it goes
// on with them, and a restart loses none. A conversation belongs to whoever
// started it and goes on only for them. Its exchanges (a prompt and its
// answer) keep the order in which the prompts were sent; one is context once
// its answer is kept, as it goes to its client, and is dropped again when it
// never reaches it. Bounded in turns and bytes per
// conversation (its oldest exchanges go first); in conversations and bytes
// per owner and per client, a quarter of those in all each (the caller
// extending gives way first, its least recently extended conversation
// first), and in all (the holder keeping most gives way). A signed-out
// caller makes room only among signed-out callers' conversations. Each call
// runs its statements in one transaction of the calling thread's connection,
// one writer at a time on either engine, and throws StoreError when one fails.
class ChatHistory {
public:
    struct Turn {
        QString role;
        QString content;
    };
    struct Limits {
        qint64 bytesPerConversation = 256 * 1024;
        qint64 totalBytes = 64 * 1024 * 1024;
        int turnsPerConversation = 40;
        int conversations = 1000;

        // What one owner, and one client key, may keep: a quarter of each.
        qint64 bytesPerHolder() const { return totalBytes / 4; }
        qint64 conversationsPerHolder() const { return qMax(1, conversations / 4); }
    };
    // Who started a conversation: the account (signed out: signedOutAccount()
    // of its client), and the client it came from, as the store counts
    // clients (an IPv6 /48, not a /64). It counts for both.
    struct Owner {
        QString account;
        QString client;
    };
    // An exchange placed in a conversation, and the turns before it.
    struct Begun {
        QString conversationId;
        qint64 place = 0;
        QList<Turn> turns;
    };

    // A new conversation's id (and a reply's): a random UUID, upper case.
    static QString newId();
    // The id a client named, in newId()'s form; empty when it names no UUID.
    static QString canonicalId(const QString& named);
    // The account of a caller who is not signed in, from its client key.
    static QString signedOutAccount(const QString& clientKey) { return QStringLiteral("address ") + clientKey; }
    // Whether every engine keeps `text` as it is: PostgreSQL's text holds no U+0000.
    static bool keepable(const QString& text) { return !text.contains(QChar(0)); }
    // The tables, made if missing.
    static QStringList schemaStatements();

    ChatHistory(StoreDatabase& database, const Limits& limits) : m_db(database), m_limits(limits) {}

    // Places an exchange, as its prompt goes to the assistant, in the
    // conversation `named` (any form of its canonicalId()) when `owner`
    // started it or nobody has, and otherwise in one of `owner`'s own: the
    // same one for every prompt naming `named`, so that prompts sent before
    // the first reply stay together. Without a name, in a new one.
    Begun begin(const QString& named, const Owner& owner);
    // The exchange's answer came and goes to its client: it is kept (and
    // counted), as context, from now on. Throws StoreError for a text that
    // is not keepable().
    void answered(const QString& conversationId, qint64 place, const QString& prompt, const QString& answer,
                  const QString& answerId);
    // The exchange ended without an answer its client has: it leaves no trace.
    void abandon(const QString& conversationId, qint64 place);
    // The answer kept under that id, in `account`'s conversation.
    std::optional<QString> answer(const QString& conversationId, const QString& account, const QString& answerId);

private:
    QList<QVariantList> rows(const QString& sql, const QVariantList& values = {});
    void inTransaction(const std::function<void()>& work);
    // The conversation `owner` goes on with when it names `named`.
    QString conversationFor(const QString& named, const Owner& owner);
    void placeExchange(const QString& named, const Owner& owner, Begun& begun);
    void keep(const QString& conversationId, qint64 place, const QString& prompt, const QString& answer,
              const QString& answerId, qint64 bytes);
    void drop(const QString& conversationId, qint64 place);
    void extend(const QString& conversationId, qint64 bytes);
    void trim(const QString& conversationId);
    // Drops conversations other than `kept` until every bound holds.
    void evict(const QString& kept, const Owner& owner);
    // The least recently extended conversation, other than `kept`, whose
    // `column` is `holder` (either column when none is named; any when
    // empty), of a signed-out caller only when `signedOutOnly`.
    std::optional<QString> leastRecent(const char* column, const QString& holder, const QString& kept,
                                       bool signedOutOnly = false);
    void remove(const QString& conversationId);

    StoreDatabase& m_db;
    Limits m_limits;
};

} // namespace quillmarsh
