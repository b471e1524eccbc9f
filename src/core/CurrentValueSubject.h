#pragma once

#include <QHash>
#include <functional>
#include <mutex>

namespace quillmarsh {

// A value that tells its subscribers of every new value, on the thread that
// sets it. A new subscriber receives the current value at once.
template <typename T>
class CurrentValueSubject {
public:
    using Subscriber = std::function<void(const T&)>;

    explicit CurrentValueSubject(T initial) : m_value(std::move(initial)) {}

    T value() const {
        std::lock_guard lock(m_mutex);
        return m_value;
    }

    void send(const T& v) {
        QList<Subscriber> subscribers;
        {
            std::lock_guard lock(m_mutex);
            m_value = v;
            subscribers.reserve(m_subscribers.size());
            for (const auto& s : std::as_const(m_subscribers))
                subscribers << s;
        }
        for (const auto& s : subscribers)
            s(v);
    }

    // Returns a token for unsubscribe().
    int subscribe(Subscriber s) {
        T current;
        int token;
        {
            std::lock_guard lock(m_mutex);
            token = ++m_nextToken;
            m_subscribers.insert(token, s);
            current = m_value;
        }
        s(current);
        return token;
    }

    void unsubscribe(int token) {
        std::lock_guard lock(m_mutex);
        m_subscribers.remove(token);
    }

private:
    mutable std::mutex m_mutex;
    T m_value;
    QHash<int, Subscriber> m_subscribers;
    int m_nextToken = 0;
};

} // namespace quillmarsh
