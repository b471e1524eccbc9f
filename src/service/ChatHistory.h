#pragma once

#include <QList>
#include <QString>
#include <QStringList>
#include <QVariantList>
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
// per owner and per client key, a quarter of those in all each (the caller
// extending gives way first, its least recently extended conversation
// first), and in all (the holder keeping most gives way). Each call runs its
// statements on the calling thread's connection, and throws StoreError when
// one fails.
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
    // Who started a conversation: the account (signed out: its client key),
    // and the client key it came from. It counts for both.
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
    // The tables, made if missing.
    static QStringList schemaStatements();

    ChatHistory(StoreDatabase& database, const Limits& limits) : m_db(database), m_limits(limits) {}

    // Places an exchange, as its prompt goes to the assistant, in the
    // conversation `named` when `owner` started it, and in a new one of its
    // own otherwise.
    Begun begin(const QString& named, const Owner& owner);
    // The exchange's answer came and goes to its client: it is kept (and
    // counted), as context, from now on.
    void answered(const QString& conversationId, qint64 place, const QString& prompt, const QString& answer,
                  const QString& answerId);
    // The exchange ended without an answer its client has: it leaves no trace.
    void abandon(const QString& conversationId, qint64 place);
    // The answer kept under that id, in `account`'s conversation.
    std::optional<QString> answer(const QString& conversationId, const QString& account, const QString& answerId);

private:
    QList<QVariantList> rows(const QString& sql, const QVariantList& values = {});
    template <typename Work>
    void inTransaction(Work work);
    void placeExchange(const QString& named, const Owner& owner, Begun& begun);
    void keep(const QString& conversationId, qint64 place, const QString& prompt, const QString& answer,
              const QString& answerId, qint64 bytes);
    void drop(const QString& conversationId, qint64 place);
    void extend(const QString& conversationId, qint64 bytes);
    void trim(const QString& conversationId);
    // Drops conversations other than `kept` until every bound holds.
    void evict(const QString& kept, const Owner& owner);
    // The least recently extended conversation, other than `kept`, whose
    // `column` is `holder` (either column when none is named; any when empty).
    std::optional<QString> leastRecent(const char* column, const QString& holder, const QString& kept);
    void remove(const QString& conversationId);

    StoreDatabase& m_db;
    Limits m_limits;
};

} // namespace quillmarsh
