#pragma once

#include <QHash>
#include <QString>
#include <list>

namespace quillmarsh {

// What a per-client limit remembers of each key, for a bounded number of keys.
// Past `capacity` the least recently used key is forgotten, one at a time;
// keys marked heavy (those the limit holds back, or nearly) only once no light
// one is left, so that a flood of new keys cannot lift a limit from the keys
// it restrains. Not thread-safe: its owner locks.
template <typename Value>
class RecentKeys {
public:
    explicit RecentKeys(qsizetype capacity) : m_capacity(capacity) {}

    Value* find(const QString& key)
    {
        const auto found = m_entries.find(key);
        return found == m_entries.end() ? nullptr : &found->value;
    }

    // Lets `change` update the value of `key` (made if new) and say whether it
    // is now heavy; the key becomes the most recently used of its kind, and the
    // least recently used keys give way past the capacity.
    template <typename Change>
    void update(const QString& key, Change&& change)
    {
        auto found = m_entries.find(key);
        if (found == m_entries.end())
            found = m_entries.insert(key, Entry{Value(), false, m_light.end()});
        else
            (found->heavy ? m_heavy : m_light).erase(found->order);
        found->heavy = change(found->value);
        std::list<QString>& order = found->heavy ? m_heavy : m_light;
        found->order = order.insert(order.end(), key);
        while (m_entries.size() > m_capacity && m_entries.size() > 1)
            remove(m_light.empty() || m_light.front() == key ? m_heavy.front() : m_light.front());
    }

    void remove(const QString& key)
    {
        const auto found = m_entries.find(key);
        if (found == m_entries.end())
            return;
        (found->heavy ? m_heavy : m_light).erase(found->order);
        m_entries.erase(found);
    }

    // Forgets the least recently used keys for as long as `stale` says they hold
    // nothing any more: keys are in order of their last use, so the stale ones
    // come first.
    template <typename Stale>
    void forgetStale(Stale&& stale)
    {
        for (std::list<QString>* order : {&m_light, &m_heavy})
            while (!order->empty() && stale(m_entries.find(order->front())->value))
                remove(order->front());
    }

private:
    struct Entry {
        Value value;
        bool heavy;
        std::list<QString>::iterator order;
    };

    const qsizetype m_capacity;
    QHash<QString, Entry> m_entries;
    // Keys by their last use, least recent first.
    std::list<QString> m_light;
    std::list<QString> m_heavy;
};

} // namespace quillmarsh
