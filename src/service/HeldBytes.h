#pragma once

#include <QHash>

#include <algorithm>
#include <cstddef>
#include <set>
#include <utility>

namespace quillmarsh {

// Bytes held per key against a bound in all, with the key holding most at
// hand: past the bound, the largest holder is the one to give way. A key
// holding nothing is forgotten. Not thread-safe: its owner guards it.
template <typename Key, typename Bytes = std::size_t>
class HeldBytes {
public:
    explicit HeldBytes(Bytes bound) : m_bound(bound) {}

    Bytes total() const { return m_total; }
    // Whether `more` bytes besides would pass the bound.
    bool passes(Bytes more = 0) const { return more > m_bound || m_total > m_bound - more; }
    Bytes of(const Key& key) const { return m_held.value(key); }
    // Keys holding something.
    std::size_t keys() const { return m_byBytes.size(); }
    bool empty() const { return m_byBytes.empty(); }
    // What the key holding most holds, and that key (of those holding as
    // much, the greatest). Only when not empty; a copy, since taking from
    // that key is what usually follows.
    std::pair<Bytes, Key> largest() const { return *m_byBytes.rbegin(); }

    void add(const Key& key, Bytes bytes) { set(key, of(key) + bytes); }
    // Gives back up to what the key holds.
    void take(const Key& key, Bytes bytes)
    {
        const Bytes held = of(key);
        set(key, held - std::min(bytes, held));
    }

private:
    void set(const Key& key, Bytes bytes)
    {
        const auto found = m_held.find(key);
        if (found != m_held.end()) {
            m_byBytes.erase({*found, key});
            m_total -= *found;
        }
        if (bytes > 0) {
            m_held.insert(key, bytes);
            m_byBytes.insert({bytes, key});
            m_total += bytes;
        } else if (found != m_held.end()) {
            m_held.erase(found);
        }
    }

    const Bytes m_bound;
    Bytes m_total = 0;
    QHash<Key, Bytes> m_held;
    std::set<std::pair<Bytes, Key>> m_byBytes;
};

} // namespace quillmarsh
