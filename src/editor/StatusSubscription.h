#pragma once

#include "core/CurrentValueSubject.h"
#include "core/StatusState.h"

#include <functional>
#include <memory>

namespace quillmarsh {

// A subscription to a document's preload status whose values reach the GUI
// thread one turn of the event loop later, in arrival order. Ending it (or
// destroying it) stops every delivery, also of values already on their way.
// The subject must outlive the subscription.
class StatusSubscription {
public:
    using Receiver = std::function<void(const StatusState&)>;

    // Call on the GUI thread; the receiver runs there.
    StatusSubscription(CurrentValueSubject<StatusState>& subject, Receiver receiver);
    ~StatusSubscription();
    StatusSubscription(const StatusSubscription&) = delete;
    StatusSubscription& operator=(const StatusSubscription&) = delete;

private:
    struct State;
    CurrentValueSubject<StatusState>& m_subject;
    std::shared_ptr<State> m_state;
    int m_token = 0;
};

} // namespace quillmarsh
