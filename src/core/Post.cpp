#include "core/Post.h"

#include <QCoreApplication>
#include <QEvent>
#include <QThread>
#include <deque>
#include <mutex>
#include <unordered_map>

namespace quillmarsh {

namespace {

class Mailbox;

struct Mailboxes {
    // Mailboxes of contexts that live to the end of the process (singletons)
    // go with the table, at exit.
    ~Mailboxes();

    std::mutex mutex;
    std::unordered_map<const QObject*, Mailbox*> byContext;
};

Mailboxes& mailboxes() {
    static Mailboxes instance;
    return instance;
}

// Lives on the context's thread; one per context that has been posted to.
class Mailbox final : public QObject {
public:
    std::deque<std::function<void()>> queue; // guarded by Mailboxes::mutex
    bool wakePending = false;                // guarded by Mailboxes::mutex
    bool contextAlive = true;                // guarded by Mailboxes::mutex

protected:
    // The wake-up event was made on the posting thread; leaving it untouched here
    // (Qt dispatches by type) keeps ThreadSanitizer from flagging that hand-off.
    void customEvent(QEvent*) override {
        std::deque<std::function<void()>> work;
        {
            std::lock_guard lock(mailboxes().mutex);
            work.swap(queue);
            wakePending = false;
        }
        for (auto& fn : work) {
            {
                // A unit of work destroyed the context: the rest is dropped.
                std::lock_guard lock(mailboxes().mutex);
                if (!contextAlive)
                    return;
            }
            fn();
        }
    }
};

// Set once the table is gone: a singleton destroyed after it, or posting
// during exit, finds no mailbox. Constant-initialised, so always readable.
bool tableClosed = false;

Mailboxes::~Mailboxes() {
    tableClosed = true;
    for (auto& [context, box] : byContext)
        delete box;
}

Mailbox* mailboxFor(QObject* context) {
    Mailboxes& all = mailboxes();
    auto it = all.byContext.find(context);
    if (it != all.byContext.end())
        return it->second;
    auto* box = new Mailbox;
    box->moveToThread(context->thread());
    all.byContext.emplace(context, box);
    // Runs on the context's thread, where the mailbox lives; pending work is dropped.
    QObject::connect(context, &QObject::destroyed, [context]() {
        Mailbox* dead = nullptr;
        if (tableClosed)
            return;
        {
            std::lock_guard lock(mailboxes().mutex);
            auto found = mailboxes().byContext.find(context);
            if (found == mailboxes().byContext.end())
                return;
            dead = found->second;
            mailboxes().byContext.erase(found);
            dead->queue.clear();
            dead->contextAlive = false;
        }
        // Not `delete`: the mailbox may be inside event() right now.
        dead->deleteLater();
    });
    return box;
}

} // namespace

void post(QObject* context, std::function<void()> fn) {
    if (!context || !fn || tableClosed)
        return;
    std::lock_guard lock(mailboxes().mutex);
    Mailbox* box = mailboxFor(context);
    box->queue.push_back(std::move(fn));
    if (!box->wakePending) {
        box->wakePending = true;
        QCoreApplication::postEvent(box, new QEvent(QEvent::User));
    }
}

} // namespace quillmarsh
