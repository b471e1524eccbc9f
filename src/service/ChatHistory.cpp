#include "service/ChatHistory.h"

#include <limits>

namespace quillmarsh {

namespace {

qint64 textBytes(const QString& text) { return qint64(text.size()) * qint64(sizeof(QChar)); }

} // namespace

qint64 ChatHistory::Exchange::bytes() const
{
    // As two turns, each with its role.
    return textBytes(prompt) + textBytes(answer) + textBytes(QStringLiteral("user"))
           + textBytes(QStringLiteral("assistant"));
}

ChatHistory::ChatHistory(const Limits& limits)
    : m_limits(limits), m_bytesPerHolder(std::numeric_limits<qint64>::max()),
      m_countPerHolder(std::numeric_limits<qint64>::max())
{
}

bool ChatHistory::continues(const QString& conversationId, const QString& account) const
{
    const auto found = m_conversations.constFind(conversationId);
    return found != m_conversations.cend() && found->owner.account == account;
}

QList<ChatHistory::Turn> ChatHistory::turns(const QString& conversationId) const
{
    QList<Turn> turns;
    const auto found = m_conversations.constFind(conversationId);
    if (found == m_conversations.cend())
        return turns;
    // A prompt goes with its answer: the assistant never sees an answer without its question.
    for (const auto& [place, exchange] : found->exchanges)
        if (exchange.delivered)
            turns << Turn{QStringLiteral("user"), exchange.prompt} << Turn{QStringLiteral("assistant"), exchange.answer};
    return turns;
}

std::optional<QString> ChatHistory::answer(const QString& conversationId, const QString& account,
                                           const QString& answerId) const
{
    if (!continues(conversationId, account))
        return std::nullopt;
    for (const auto& [place, exchange] : m_conversations.constFind(conversationId)->exchanges)
        if (exchange.delivered && exchange.answerId == answerId)
            return exchange.answer;
    return std::nullopt;
}

void ChatHistory::touch(const QString& id, Conversation& conversation)
{
    m_order.erase(conversation.extended);
    for (const QString& holder : {conversation.owner.account, conversation.owner.client})
        m_orderPerHolder[holder].erase(conversation.extended);
    conversation.extended = ++m_clock;
    m_order.emplace(conversation.extended, id);
    for (const QString& holder : {conversation.owner.account, conversation.owner.client})
        m_orderPerHolder[holder].emplace(conversation.extended, id);
}

void ChatHistory::charge(const Conversation& conversation, qint64 bytes, int count)
{
    for (const QString& holder : {conversation.owner.account, conversation.owner.client}) {
        if (bytes > 0)
            m_bytesPerHolder.add(holder, bytes);
        else
            m_bytesPerHolder.take(holder, -bytes);
        if (count > 0)
            m_countPerHolder.add(holder, count);
        else if (count < 0)
            m_countPerHolder.take(holder, -count);
    }
    m_bytes += bytes;
}

qint64 ChatHistory::reserve(const QString& conversationId, const Owner& owner)
{
    auto found = m_conversations.find(conversationId);
    if (found == m_conversations.end()) {
        found = m_conversations.insert(conversationId, Conversation{owner, {}, 0, 0, 0, 0});
        charge(*found, 0, 1);
    }
    const qint64 place = found->nextPlace++;
    found->exchanges.emplace(place, Exchange{});
    touch(conversationId, *found);
    evict(conversationId);
    return place;
}

std::pair<ChatHistory::Conversation*, ChatHistory::Exchange*> ChatHistory::exchangeAt(const QString& conversationId,
                                                                                       qint64 place)
{
    const auto found = m_conversations.find(conversationId);
    if (found == m_conversations.end())
        return {nullptr, nullptr};
    const auto exchange = found->exchanges.find(place);
    if (exchange == found->exchanges.end())
        return {nullptr, nullptr};
    return {&*found, &exchange->second};
}

void ChatHistory::answered(const QString& conversationId, qint64 place, const QString& prompt,
                           const QString& answer, const QString& answerId)
{
    const auto [conversation, exchange] = exchangeAt(conversationId, place);
    if (!exchange)
        return;
    *exchange = Exchange{prompt, answer, answerId, true, false};
    const qint64 bytes = exchange->bytes();
    conversation->bytes += bytes;
    ++conversation->answered;
    charge(*conversation, bytes, 0);
    trim(*conversation);
    touch(conversationId, *conversation);
    evict(conversationId);
}

void ChatHistory::delivered(const QString& conversationId, qint64 place)
{
    if (const auto [conversation, exchange] = exchangeAt(conversationId, place); exchange)
        exchange->delivered = true;
}

void ChatHistory::abandon(const QString& conversationId, qint64 place)
{
    const auto [conversation, exchange] = exchangeAt(conversationId, place);
    if (!exchange)
        return;
    if (exchange->answered) {
        const qint64 bytes = exchange->bytes();
        conversation->bytes -= bytes;
        --conversation->answered;
        charge(*conversation, -bytes, 0);
    }
    conversation->exchanges.erase(place);
}

// The oldest exchanges answered go first; those still waiting for their
// answer hold nothing yet.
void ChatHistory::trim(Conversation& conversation)
{
    auto oldest = conversation.exchanges.begin();
    while (oldest != conversation.exchanges.end()
           && (2 * conversation.answered > m_limits.turnsPerConversation
               || conversation.bytes > m_limits.bytesPerConversation)) {
        if (!oldest->second.answered) {
            ++oldest;
            continue;
        }
        const qint64 bytes = oldest->second.bytes();
        conversation.bytes -= bytes;
        --conversation.answered;
        charge(conversation, -bytes, 0);
        oldest = conversation.exchanges.erase(oldest);
    }
}

std::optional<QString> ChatHistory::leastRecent(const QString& holder, const QString& kept) const
{
    static const std::map<qint64, QString> none;
    const auto found = m_orderPerHolder.constFind(holder);
    const auto& order = holder.isEmpty() ? m_order : found == m_orderPerHolder.cend() ? none : *found;
    for (const auto& [extended, id] : order)
        if (id != kept)
            return id;
    return std::nullopt;
}

// The conversation just extended goes last, and only if it alone is too
// large. Past a holder's share the caller extending gives up its own
// conversations first (others at its client key only once it has none
// left), and past the bound in all the holder keeping most gives way.
void ChatHistory::evict(const QString& kept)
{
    const Owner owner = m_conversations.value(kept).owner;
    for (const QString& holder : {owner.account, owner.client}) {
        while (m_bytesPerHolder.of(holder) > m_limits.bytesPerHolder()
               || m_countPerHolder.of(holder) > m_limits.conversationsPerHolder()) {
            std::optional<QString> victim = leastRecent(owner.account, kept);
            if (!victim)
                victim = leastRecent(holder, kept);
            if (!victim)
                break;
            remove(*victim);
        }
    }
    for (;;) {
        const bool tooLarge = m_bytes > m_limits.totalBytes;
        if (!tooLarge && m_conversations.size() <= m_limits.conversations)
            return;
        const QString largest = (tooLarge ? m_bytesPerHolder : m_countPerHolder).largest().second;
        std::optional<QString> victim = leastRecent(largest, kept);
        if (!victim)
            victim = leastRecent(QString(), kept);
        remove(victim.value_or(kept));
    }
}

void ChatHistory::remove(const QString& id)
{
    const Conversation conversation = m_conversations.take(id);
    charge(conversation, -conversation.bytes, -1);
    m_order.erase(conversation.extended);
    for (const QString& holder : {conversation.owner.account, conversation.owner.client}) {
        auto& order = m_orderPerHolder[holder];
        order.erase(conversation.extended);
        if (order.empty())
            m_orderPerHolder.remove(holder);
    }
}

} // namespace quillmarsh
