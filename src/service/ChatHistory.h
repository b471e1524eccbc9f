#pragma once

#include <QHash>
#include <QList>
#include <QString>
#include <QStringList>

namespace quillmarsh {

// The earlier turns of the conversations the chat relay started, resent with
// each prompt. Bounded in turns and bytes per conversation (its oldest turns
// go first) and in conversations and bytes in all (the conversation longest
// without a new turn goes first).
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
    };

    explicit ChatHistory(const Limits& limits) : m_limits(limits) {}

    bool contains(const QString& conversationId) const { return m_conversations.contains(conversationId); }
    QList<Turn> turns(const QString& conversationId) const { return m_conversations.value(conversationId).turns; }
    // Adds a prompt and its answer to the conversation (started when new).
    void append(const QString& conversationId, const QString& prompt, const QString& answer);
    // Bytes of text kept in all.
    qint64 bytes() const { return m_bytes; }

private:
    struct Conversation {
        QList<Turn> turns;
        qint64 bytes = 0;
    };
    static qint64 sizeOf(const Turn& turn);
    void remove(const QString& conversationId);

    Limits m_limits;
    QHash<QString, Conversation> m_conversations;
    // Least recently extended first.
    QStringList m_order;
    qint64 m_bytes = 0;
};

} // namespace quillmarsh
