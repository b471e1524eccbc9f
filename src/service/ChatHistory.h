#pragma once

#include "service/HeldBytes.h"

#include <QHash>
#include <QList>
#include <QString>
#include <map>
#include <optional>

namespace quillmarsh {

// The earlier turns of the conversations the chat relay started, resent with
// each prompt. A conversation belongs to whoever started it and is continued
// only for them. Its exchanges (a prompt and its answer) keep the order in
// which the prompts were sent; one becomes context only once its answer
// reached the client. Bounded in turns and bytes per conversation (its oldest
// exchanges go first); in conversations and bytes per owner and per client
// key, a quarter of those in all each (the caller extending gives way first,
// its least recently extended conversation first), and in all (the holder
// keeping most gives way).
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

    explicit ChatHistory(const Limits& limits);

    // Whether `account` may continue the conversation: it started it, and it is still kept.
    bool continues(const QString& conversationId, const QString& account) const;
    // The turns answered so far, in the order their prompts were sent.
    QList<Turn> turns(const QString& conversationId) const;
    // Places an exchange in the conversation (started for `owner` when new)
    // when its prompt goes to the assistant; answers its place.
    qint64 reserve(const QString& conversationId, const Owner& owner);
    // The exchange's answer came; it is kept (and counted) from now on.
    void answered(const QString& conversationId, qint64 place, const QString& prompt, const QString& answer,
                  const QString& answerId);
    // The answer reached its client: it becomes context.
    void delivered(const QString& conversationId, qint64 place);
    // The exchange ended without an answer delivered: it leaves no trace.
    void abandon(const QString& conversationId, qint64 place);
    // The answer kept under that id, for `account`'s conversation.
    std::optional<QString> answer(const QString& conversationId, const QString& account, const QString& answerId) const;

    // Bytes of text kept in all; conversations kept.
    qint64 bytes() const { return m_bytes; }
    int size() const { return int(m_conversations.size()); }

private:
    struct Exchange {
        QString prompt;
        QString answer;
        QString answerId;
        bool answered = false;
        bool delivered = false;
        qint64 bytes() const;
    };
    struct Conversation {
        Owner owner;
        std::map<qint64, Exchange> exchanges;
        qint64 nextPlace = 0;
        int answered = 0;
        qint64 bytes = 0;
        qint64 extended = 0; // when it was last extended, by m_clock
    };

    // The conversation and its exchange at `place`, when both are still kept.
    std::pair<Conversation*, Exchange*> exchangeAt(const QString& conversationId, qint64 place);
    void touch(const QString& id, Conversation& conversation);
    void charge(const Conversation& conversation, qint64 bytes, int count);
    void trim(Conversation& conversation);
    // Drops conversations other than `kept` until every bound holds.
    void evict(const QString& kept);
    // The least recently extended conversation of `holder` (any holder when
    // empty) other than `kept`.
    std::optional<QString> leastRecent(const QString& holder, const QString& kept) const;
    void remove(const QString& id);

    Limits m_limits;
    QHash<QString, Conversation> m_conversations;
    // Least recently extended first: in all, and per holder.
    std::map<qint64, QString> m_order;
    QHash<QString, std::map<qint64, QString>> m_orderPerHolder;
    HeldBytes<QString, qint64> m_bytesPerHolder;
    HeldBytes<QString, qint64> m_countPerHolder;
    qint64 m_bytes = 0;
    qint64 m_clock = 0;
};

} // namespace quillmarsh
