/*
 * Delivers each value a status subject emits to the receiver on the GUI thread: the subscriber
 * callback posts a call that holds the shared State, and that call runs the receiver only if the
 * subscription still lives.
 */
#include "editor/StatusSubscription.h"

#include "core/Post.h"

#include <QCoreApplication>

namespace quillmarsh {

struct StatusSubscription::State {
    Receiver receiver;
    bool cancelled = false; // read and written on the GUI thread only
};

StatusSubscription::StatusSubscription(CurrentValueSubject<StatusState>& subject, Receiver receiver)
    : m_subject(subject), m_state(std::make_shared<State>()) {
    m_state->receiver = std::move(receiver);
    std::weak_ptr<State> weak = m_state;
    m_token = subject.subscribe([weak](const StatusState& value) {
        std::shared_ptr<State> state = weak.lock();
        if (!state)
            return;
        post(QCoreApplication::instance(), [state, value] {
            if (!state->cancelled)
                state->receiver(value);
        });
    });
}

StatusSubscription::~StatusSubscription() {
    m_subject.unsubscribe(m_token);
    // Calls already queued still hold State, so this flag is what stops them.
    m_state->cancelled = true;
}

} // namespace quillmarsh
