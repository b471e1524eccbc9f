#include "service/ChatHistory.h"

namespace quillmarsh {

qint64 ChatHistory::sizeOf(const Turn& turn)
{
    return qint64(turn.role.size() + turn.content.size()) * qint64(sizeof(QChar));
}

void ChatHistory::remove(const QString& conversationId)
{
    m_bytes -= m_conversations.take(conversationId).bytes;
    m_order.removeOne(conversationId);
}

void ChatHistory::append(const QString& conversationId, const QString& prompt, const QString& answer)
{
    Conversation& conversation = m_conversations[conversationId];
    m_order.removeOne(conversationId);
    m_order << conversationId;
    for (Turn turn : {Turn{QStringLiteral("user"), prompt}, Turn{QStringLiteral("assistant"), answer}}) {
        conversation.bytes += sizeOf(turn);
        m_bytes += sizeOf(turn);
        conversation.turns << std::move(turn);
    }
    // A prompt goes with its answer: the assistant never sees an answer without its question.
    while (!conversation.turns.isEmpty()
           && (conversation.turns.size() > m_limits.turnsPerConversation
               || conversation.bytes > m_limits.bytesPerConversation)) {
        for (int i = 0; i < 2 && !conversation.turns.isEmpty(); ++i) {
            const qint64 size = sizeOf(conversation.turns.takeFirst());
            conversation.bytes -= size;
            m_bytes -= size;
        }
    }
    // The conversation just extended goes last, and only if it alone is too large.
    while (!m_order.isEmpty() && (m_order.size() > m_limits.conversations || m_bytes > m_limits.totalBytes))
        remove(m_order.first());
}

} // namespace quillmarsh
