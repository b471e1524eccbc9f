#include "script/ScriptProcess.h"

#include "core/EvaluationError.h"
#include "core/EvaluatorContext.h"
#include "core/FileDescriptor.h"
#include "core/FormRecord.h"
#include "core/JsonCoding.h"
#include "core/Logger.h"
#include "core/MemoryInfo.h"
#include "core/Post.h"
#include "core/ProgramFolder.h"
#include "core/RuntimeModule.h"
#include "core/TableRecord.h"
#include "script/CommunicationInContextImplementation.h"
#include "script/PendingScriptRun.h"
#include "script/ScriptDialogCall.h"
#include "script/ScriptText.h"
#include "script/ScriptWire.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <atomic>
#include <condition_variable>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <map>
#include <poll.h>
#include <sched.h>
#include <spawn.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <thread>

extern char** environ;
// Defined only in programs of the build tree (BuildTreeRunner.cpp).
extern "C" const char* quillmarsh_script_runner_build_path() __attribute__((weak));

namespace quillmarsh {

using ScriptWire::Type;

namespace {

const QString runnerName = QStringLiteral("quillmarsh-script-runner");
// Under the sanitizers the runner is not bound: their shadow memory alone is past any bound.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool sanitized = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
constexpr bool sanitized = true;
#else
constexpr bool sanitized = false;
#endif
#else
constexpr bool sanitized = false;
#endif
std::atomic<quint64> memoryBoundBytes{sanitized ? 0 : ScriptProcess::defaultMemoryBound};
const LogMetadata toConsole{{QStringLiteral("showInConsole"), QStringLiteral("true")}};
std::atomic<quint64> started{0};

QString errnoText(int error) {
    return QString::fromLocal8Bit(::strerror(error));
}

// A script block is a strict hand-off: the run's thread waits while the
// script process works, and the other way round. A thread put to sleep and
// woken, above all on an idle core of a virtual machine, costs tens of
// microseconds each time, more than the block itself. So where this process
// may use more than one core, each side watches for the other's answer for
// a moment instead of sleeping. When a watch comes to nothing (no other
// core was free, or the script is long), the next hand-offs are made by
// sleeping, with the script process's main thread and the reading thread
// moved to the core the run's thread is on, where each hand-off is a plain
// switch; the run's thread stays free. Either way they are let go once a
// script runs longer than a moment, and threads they make let go of the
// core first.
class SharedCore {
public:
    SharedCore() {
        CPU_ZERO(&m_allowed);
        // The cores this process may use (taskset, a container's cpuset): letting go restores this set.
        m_enabled = ::sched_getaffinity(0, sizeof m_allowed, &m_allowed) == 0 && CPU_COUNT(&m_allowed) > 1;
    }
    void setPartners(pid_t process, pid_t reader) {
        m_process = process;
        m_reader = reader;
    }
    // The process has ended: its number, and the reading thread's, may soon be another's.
    void forgetPartners() { m_reader = 0; }
    // How long the coming hand-off is watched for (the script process then
    // watches for the next one too); zero when it is made by sleeping.
    std::chrono::microseconds watchNext() {
        if (!m_enabled || m_refused.load() || m_reader.load() == 0)
            return {};
        if (m_sleepsLeft.load() > 0) {
            m_sleepsLeft.fetch_sub(1);
            place(Placement::together);
            return {};
        }
        // Kept off this core, or a wake-up might put the script process
        // here, behind the watching run. The first watch after sleeps waits
        // for another core to wake up.
        const bool waking = m_placement.load() != Placement::apart;
        if (!place(Placement::apart))
            return {};
        return waking ? watchAfterSleeps : watchMoment;
    }
    // What came of the watch of a hand-off; false when the script process is
    // to stop watching, as the run now sleeps on its core.
    bool watched(bool answered) {
        if (answered) {
            if (++m_answeredInARow >= answeredToHalve) {
                m_answeredInARow = 0;
                m_backOff = std::max(1, m_backOff.load() / 2);
            }
            return true;
        }
        m_answeredInARow = 0;
        m_sleepsLeft = m_backOff.load();
        m_backOff = std::min(m_backOff.load() * 2, mostSleepsAfterAFailedWatch);
        // The script process may be kept off its core behind another
        // program's slice: it comes to this one, where the run now sleeps.
        place(Placement::together);
        return false;
    }
    void release() {
        if (m_placement.exchange(Placement::anywhere) == Placement::anywhere)
            return;
        m_cpu = -1;
        setAffinity(m_allowed, m_allowed);
    }
    // On a thread made by a held one: it runs anywhere.
    void unholdCurrentThread() { ::sched_setaffinity(0, sizeof m_allowed, &m_allowed); }

private:
    enum class Placement { anywhere, together, apart };

    // False when the placement cannot be made (and is given up for good).
    bool place(Placement placement) {
        const int cpu = ::sched_getcpu();
        if (cpu < 0 || !CPU_ISSET(cpu, &m_allowed))
            return false;
        if (m_placement.load() == placement && m_cpu.load() == cpu)
            return true;
        cpu_set_t process;
        CPU_ZERO(&process);
        if (placement == Placement::together) {
            CPU_SET(cpu, &process);
        } else {
            CPU_OR(&process, &process, &m_allowed);
            CPU_CLR(cpu, &process);
        }
        // The reading thread stays with the process when they sleep together, else it runs anywhere.
        if (!setAffinity(process, placement == Placement::together ? process : m_allowed)) {
            m_refused = true;
            m_placement = Placement::anywhere;
            setAffinity(m_allowed, m_allowed);
            return false;
        }
        m_placement = placement;
        m_cpu = cpu;
        return true;
    }
    bool setAffinity(const cpu_set_t& process, const cpu_set_t& reader) {
        const pid_t readerThread = m_reader.load();
        return readerThread != 0 && ::sched_setaffinity(m_process, sizeof process, &process) == 0
               && ::sched_setaffinity(readerThread, sizeof reader, &reader) == 0;
    }

    // A block's answer usually comes within a few tens of microseconds.
    static constexpr std::chrono::microseconds watchMoment{100};
    static constexpr std::chrono::microseconds watchAfterSleeps{400};
    // A failed watch costs its moment. One now and then (the engine collecting
    // its garbage, say) is followed by a sleep or two; failing again and
    // again, as where scripts are long or no other core is free, watches are
    // tried only after as many as 256 hand-offs made by sleeping, so that
    // they cost next to nothing where they cannot work.
    static constexpr int mostSleepsAfterAFailedWatch = 256;
    static constexpr int answeredToHalve = 16;
    cpu_set_t m_allowed;
    bool m_enabled = false;
    std::atomic<bool> m_refused{false};
    pid_t m_process = 0;
    std::atomic<pid_t> m_reader{0};
    std::atomic<Placement> m_placement{Placement::anywhere};
    std::atomic<int> m_cpu{-1};
    std::atomic<int> m_sleepsLeft{0};
    std::atomic<int> m_backOff{1};
    std::atomic<int> m_answeredInARow{0};
};

} // namespace

QString ScriptProcess::usedTooMuchMemory(quint64 bound) {
    return QStringLiteral("the script used more memory than a script may use (%1 MiB) and was stopped").arg(bound >> 20);
}

quint64 ScriptProcess::memoryBound() {
    return memoryBoundBytes.load();
}

void ScriptProcess::setMemoryBound(quint64 bytes) {
    if (!sanitized)
        memoryBoundBytes.store(bytes);
}

const QString& ScriptProcess::engineFailed() {
    static const QString text =
        QStringLiteral("the script engine failed on this script (a stack or memory fault) and was stopped");
    return text;
}

struct ScriptProcess::Shared : std::enable_shared_from_this<Shared> {
    std::shared_ptr<const ScriptEnvironment> environment;
    pid_t pid = 0;
    FileDescriptor socket, interrupts, wake, waiterWake;

    mutable std::mutex mutex;
    std::condition_variable changed;
    QByteArray outgoing;   // what the socket did not take yet
    bool ended = false;    // no more messages go out
    bool killed = false;   // by us: its end is no fault
    bool reaped = false;   // its number may be another process's now
    quint64 servedTurn = 0;
    quint64 memoryBound = 0;      // the runner's, 0 for none
    quint64 resetGeneration = 0;  // the last reset sent
    quint64 resetReported = 0;    // the last reset the process reported
    // Past this the process has not given way to a stop in time: it is killed.
    std::chrono::steady_clock::time_point resetDeadline;
    bool waiterReads = false;     // a waiting run reads the socket, not the reading thread
    std::chrono::microseconds watching{0}; // how long the run handed over is watched for

    // Whoever reads the socket holds `reading`: the reading thread, or a run
    // waiting for its first moment.
    std::mutex reading;
    std::vector<char> waiterBuffer; // a waiting run's, under `reading`
    ScriptWire::Frames frames;
    std::atomic<bool> garbage{false}; // what it sent is no message: it goes
    std::map<quint64, std::pair<PendingScriptRun::Run, EvaluationError>> refused;
    SharedCore core;
    std::map<QString, Logger> loggers;

    bool send(const QByteArray& bytes);
    void sendReply(quint64 id, bool ok, const QString& text);
    void killLocked();
    void wakeAwaiting() {
        // Taken so that a waiter between its look and its sleep still hears it.
        { std::lock_guard lock(mutex); }
        changed.notify_all();
    }
    bool resetOutstandingLocked() const { return resetReported < resetGeneration && !ended; }
    // Kills a process past the deadline of its reset; the time left to that
    // deadline, negative when no reset is outstanding.
    std::chrono::nanoseconds timeReset();
    // Sends what the socket takes now; how many bytes it took.
    qsizetype sendNow(const char* bytes, qsizetype size);
    // Waits for `events` on the socket or for a write to `woken`, which it
    // takes, no longer than `timeout` unless that is negative; the socket's
    // events (0 when woken, timed out or interrupted), -1 when it cannot wait.
    int pollSocket(short events, const FileDescriptor& woken, std::chrono::nanoseconds timeout);
    void serve();
    bool handle(const QByteArray& message);
    // Reads what has come; false once the process said all it will (it ended or sent garbage).
    bool readAvailable(std::vector<char>& buffer);
    template <typename T>
    T wait(const Continuation<T>& run, CancellationToken* cancellation, const std::function<void()>& whenSlow);
    void handleDone(ScriptWire::Reader& fields);
    void ended_(int status, bool garbage);
};

bool ScriptProcess::Shared::send(const QByteArray& bytes) {
    std::lock_guard lock(mutex);
    if (ended)
        return false;
    qsizetype sent = 0;
    if (outgoing.isEmpty()) {
        // Usually the socket takes it all at once: no hand-off to the reading thread.
        sent = sendNow(bytes.constData(), bytes.size());
        if (sent == bytes.size())
            return true;
    }
    outgoing.append(bytes.constData() + sent, bytes.size() - sent);
    const quint64 one = 1;
    [[maybe_unused]] const ssize_t woke = ::write(wake.get(), &one, sizeof one);
    return true;
}

qsizetype ScriptProcess::Shared::sendNow(const char* bytes, qsizetype size) {
    qsizetype sent = 0;
    while (sent < size) {
        const ssize_t wrote = ::send(socket.get(), bytes + sent, size_t(size - sent), MSG_NOSIGNAL | MSG_DONTWAIT);
        if (wrote < 0 && errno == EINTR)
            continue;
        if (wrote <= 0)
            break;
        sent += wrote;
    }
    return sent;
}

int ScriptProcess::Shared::pollSocket(short events, const FileDescriptor& woken, std::chrono::nanoseconds timeout) {
    pollfd fds[2] = {{socket.get(), events, 0}, {woken.get(), POLLIN, 0}};
    const timespec limit{time_t(timeout.count() / 1000000000), long(timeout.count() % 1000000000)};
    if (::ppoll(fds, 2, timeout.count() < 0 ? nullptr : &limit, nullptr) < 0)
        return errno == EINTR ? 0 : -1;
    if (fds[1].revents) {
        quint64 count;
        [[maybe_unused]] const ssize_t got = ::read(woken.get(), &count, sizeof count);
    }
    return fds[0].revents;
}

void ScriptProcess::Shared::sendReply(quint64 id, bool ok, const QString& text) {
    ScriptWire::Writer reply(Type::reply);
    reply << id << ok << text;
    send(reply.finish());
}

void ScriptProcess::Shared::killLocked() {
    killed = true;
    ended = true;
    if (!reaped)
        ::kill(pid, SIGKILL);
}

// The reading thread: what the process says, until it ends; then reaps it.
void ScriptProcess::Shared::serve() {
    core.setPartners(pid, pid_t(::gettid()));
    std::vector<char> buffer(1 << 16);
    for (bool open = true; open;) {
        bool writing, away;
        {
            std::lock_guard lock(mutex);
            writing = !outgoing.isEmpty() && !ended;
            away = waiterReads;
        }
        // While a run reads for itself this thread stays out of its way, and
        // is not told when the run is done: it looks again after a while.
        const short reads = away ? 0 : POLLIN;
        std::chrono::nanoseconds timeout = timeReset();
        if (away && (timeout.count() < 0 || timeout > std::chrono::milliseconds(10)))
            timeout = std::chrono::milliseconds(10);
        const int events = pollSocket(short(reads | (writing ? POLLOUT : 0)), wake, timeout);
        if (events < 0)
            break;
        if (events & POLLOUT) {
            std::lock_guard lock(mutex);
            outgoing.remove(0, sendNow(outgoing.constData(), outgoing.size()));
        }
        if (garbage)
            break;
        if (away || !(events & (POLLIN | POLLHUP | POLLERR)))
            continue;
        std::lock_guard read(reading);
        {
            std::lock_guard lock(mutex);
            if (waiterReads)
                continue;
        }
        open = readAvailable(buffer);
    }
    std::lock_guard read(reading);
    {
        std::lock_guard lock(mutex);
        ended = true;
        outgoing.clear();
        // What it says past this point no one hears: it goes.
        if (garbage && !reaped)
            ::kill(pid, SIGKILL);
    }
    // Waited for without reaping, so that a kill under the lock never meets a reused number.
    siginfo_t info{};
    while (::waitid(P_PID, id_t(pid), &info, WEXITED | WNOWAIT) < 0 && errno == EINTR) {
    }
    core.forgetPartners();
    // Its number may be another's once it is reaped.
    MemoryInfo::forgetProcess(pid);
    int status = 0;
    {
        std::lock_guard lock(mutex);
        while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
        reaped = true;
    }
    changed.notify_all();
    ended_(status, garbage);
}

std::chrono::nanoseconds ScriptProcess::Shared::timeReset() {
    {
        std::lock_guard lock(mutex);
        if (!resetOutstandingLocked())
            return std::chrono::nanoseconds(-1);
        const auto left = resetDeadline - std::chrono::steady_clock::now();
        if (left > left.zero())
            return std::chrono::duration_cast<std::chrono::nanoseconds>(left);
        killLocked();
    }
    // A run waiting for the reset starts on a fresh process.
    changed.notify_all();
    return std::chrono::nanoseconds(-1);
}

bool ScriptProcess::Shared::readAvailable(std::vector<char>& buffer) {
    for (;;) {
        const ssize_t got = ::recv(socket.get(), buffer.data(), buffer.size(), MSG_DONTWAIT);
        if (got < 0 && errno == EINTR)
            continue;
        if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
            return true;
        if (got <= 0)
            return false;
        // Nothing a process sends may end the application: a message that
        // cannot be handled (memory it would take, say) is its fault.
        try {
            frames.append(buffer.data(), got);
            while (std::optional<QByteArray> message = frames.next()) {
                if (!handle(*message)) {
                    garbage = true;
                    return false;
                }
            }
        } catch (...) {
            garbage = true;
            return false;
        }
        if (frames.tooLong()) {
            garbage = true;
            return false;
        }
        if (got < ssize_t(buffer.size()))
            return true;
    }
}

// A block is usually done within a moment: for that moment the run's thread
// reads the process's answer itself, which spares a wake-up of the reading
// thread and its hand-off to this one. Past it, or when the process ends,
// the reading thread takes over and the run waits as any other.
template <typename T>
T ScriptProcess::Shared::wait(const Continuation<T>& run, CancellationToken* cancellation,
                              const std::function<void()>& whenSlow) {
    using Clock = std::chrono::steady_clock;
    const auto slowAt = Clock::now() + std::chrono::milliseconds(1);
    bool readHere;
    std::chrono::microseconds watch;
    {
        std::lock_guard lock(mutex);
        readHere = !ended;
        if (readHere)
            waiterReads = true;
        watch = std::exchange(watching, {});
    }
    bool open = true;
    if (readHere) {
        int handler = 0;
        if (cancellation)
            handler = cancellation->addHandler([run, self = shared_from_this()] {
                run.fail(EvaluationError::userCancel(QStringLiteral("user canceled")));
                const quint64 one = 1;
                [[maybe_unused]] const ssize_t woke = ::write(self->waiterWake.get(), &one, sizeof one);
            });
        {
            std::lock_guard read(reading);
            // Kept from run to run: a block's answer is far smaller than the buffer, whose zeroing would cost more.
            std::vector<char>& buffer = waiterBuffer;
            buffer.resize(1 << 16);
            if (watch.count() > 0) {
                const auto watchUntil = Clock::now() + watch;
                while (open && !run.isResumed() && Clock::now() < watchUntil)
                    open = readAvailable(buffer);
                if (!core.watched(!open || run.isResumed()))
                    send(ScriptWire::Writer(Type::sleepNext).finish());
            }
            while (open && !run.isResumed()) {
                const auto left = slowAt - Clock::now();
                if (left <= left.zero())
                    break;
                const int events =
                    pollSocket(POLLIN, waiterWake, std::chrono::duration_cast<std::chrono::nanoseconds>(left));
                if (events < 0)
                    break;
                if (events)
                    open = readAvailable(buffer);
            }
        }
        if (cancellation && handler)
            cancellation->removeHandler(handler);
        {
            std::lock_guard lock(mutex);
            waiterReads = false;
        }
        // The reading thread comes back by itself unless it is needed now.
        if (!open || !run.isResumed()) {
            const quint64 one = 1;
            [[maybe_unused]] const ssize_t woke = ::write(wake.get(), &one, sizeof one);
        }
    }
    return run.wait(cancellation, run.isResumed() ? std::chrono::milliseconds(0) : std::chrono::milliseconds(1),
                    whenSlow);
}

void ScriptProcess::Shared::ended_(int status, bool garbage) {
    bool byUs;
    quint64 turn;
    {
        std::lock_guard lock(mutex);
        byUs = killed;
        turn = servedTurn;
    }
    // Killed by a stop: the run it served, parked after the stop looked, is stopped too.
    if (byUs) {
        if (std::optional<PendingScriptRun::Run> run = environment->pendingRun->take(turn))
            run->fail(EvaluationError::userCancel(QStringLiteral("user canceled")));
        for (auto& [id, held] : std::exchange(refused, {}))
            held.first.fail(EvaluationError::userCancel(QStringLiteral("user canceled")));
        return;
    }
    const bool outOfMemory =
        !garbage && memoryBound > 0 && WIFEXITED(status) && WEXITSTATUS(status) == ScriptWire::outOfMemoryStatus;
    const QString how = garbage                ? QStringLiteral("it sent what is no message")
                        : outOfMemory          ? QStringLiteral("it ran out of its %1 MiB").arg(memoryBound >> 20)
                        : WIFSIGNALED(status) ? QStringLiteral("signal %1").arg(WTERMSIG(status))
                                               : QStringLiteral("exit status %1").arg(WEXITSTATUS(status));
    Logger(QStringLiteral("JavascriptVM")).error(QStringLiteral("the script process ended: ") + how);
    const EvaluationError failure =
        EvaluationError::unknownError(outOfMemory ? usedTooMuchMemory(memoryBound) : engineFailed());
    for (auto& [id, held] : std::exchange(refused, {}))
        held.first.fail(held.second);
    if (std::optional<PendingScriptRun::Run> run = environment->pendingRun->take(turn))
        run->fail(failure);
}

bool ScriptProcess::Shared::handle(const QByteArray& message) {
    const Type type = Type(quint8(message.at(0)));
    ScriptWire::Reader fields(message.mid(1));
    switch (type) {
    case Type::log: {
        QString label, text;
        quint8 level = 0;
        LogMetadata metadata;
        fields >> label >> level >> text >> metadata;
        if (!fields.ok() || level > quint8(LogLevel::critical))
            return false;
        // A few labels are ours; any more are not worth a logger each.
        if (loggers.size() > 64)
            loggers.clear();
        auto it = loggers.try_emplace(label, label).first;
        it->second.log(LogLevel(level), text, metadata);
        return true;
    }
    case Type::done:
        handleDone(fields);
        return fields.ok();
    case Type::doneAnswered: {
        quint64 id = 0;
        fields >> id;
        if (auto it = refused.find(id); it != refused.end()) {
            auto held = std::move(it->second);
            refused.erase(it);
            held.first.fail(held.second);
        }
        return fields.ok();
    }
    case Type::failed: {
        quint64 turn = 0;
        bool stopped = false;
        QString text;
        fields >> turn >> stopped >> text;
        if (!fields.ok())
            return false;
        if (std::optional<PendingScriptRun::Run> run = environment->pendingRun->take(turn))
            run->fail(stopped ? EvaluationError::userCancel(QStringLiteral("user canceled"))
                              : EvaluationError::unknownError(text));
        return true;
    }
    case Type::contextValue: {
        quint64 id = 0;
        QString name;
        fields >> id >> name;
        if (!fields.ok())
            return false;
        const std::shared_ptr<EvaluatorContext> context = environment->context.lock();
        const auto [ok, text] = CommunicationInContextImplementation::contextValue(context.get(), name);
        sendReply(id, ok, text);
        return true;
    }
    case Type::storageFolder: {
        quint64 id = 0;
        fields >> id;
        if (!fields.ok())
            return false;
        try {
            sendReply(id, true, ProgramFolder::path(environment->nameSpace));
        } catch (const EvaluationError& e) {
            sendReply(id, false, e.message());
        }
        return true;
    }
    case Type::showForm:
    case Type::showTable: {
        quint64 id = 0;
        QString text;
        fields >> id >> text;
        if (!fields.ok())
            return false;
        std::function<QString(const QByteArray&)> show;
        if (auto context = environment->context.lock()) {
            if (type == Type::showForm && context->showForm)
                show = [operation = context->showForm](const QByteArray& json) {
                    return QString::fromUtf8(operation(FormRecord::fromJson(json::parse(json))).toData());
                };
            else if (type == Type::showTable && context->showTable)
                show = [operation = context->showTable](const QByteArray& json) {
                    operation(TableRecord::fromJson(json::parse(json)));
                    return QString();
                };
        }
        if (!show) {
            sendReply(id, false, EvaluationError::invalidConversion(
                                     QStringLiteral("cannot convert string to native object when calling showForm"))
                                     .fullDescription());
            return true;
        }
        // It waits for the person: on a thread of its own.
        std::thread([self = shared_from_this(), id, show = std::move(show), json = text.toUtf8()] {
            self->core.unholdCurrentThread();
            try {
                self->sendReply(id, true, show(json));
            } catch (...) {
                self->sendReply(id, false, describeFailure(std::current_exception()));
            }
        }).detach();
        return true;
    }
    case Type::openUrl: {
        quint64 id = 0;
        QString url;
        fields >> id >> url;
        if (!fields.ok())
            return false;
        QObject* application = QCoreApplication::instance();
        if (!application) {
            sendReply(id, false, QString());
            return true;
        }
        post(application, [self = shared_from_this(), id, url] {
            self->sendReply(id, CommunicationInContextImplementation::openUrl(QUrl(url, QUrl::StrictMode)), QString());
        });
        return true;
    }
    case Type::resetDone: {
        quint64 generation = 0;
        fields >> generation;
        if (!fields.ok())
            return false;
        {
            std::lock_guard lock(mutex);
            resetReported = std::max(resetReported, generation);
        }
        changed.notify_all();
        return true;
    }
    default:
        return false;
    }
}

void ScriptProcess::Shared::handleDone(ScriptWire::Reader& fields) {
    quint64 id = 0, turn = 0;
    bool isTexts = false;
    fields >> id >> turn >> isTexts;
    QStringList texts;
    QString encoded;
    if (isTexts)
        fields >> texts;
    else
        fields >> encoded;
    if (!fields.ok())
        return;
    PendingScriptRun& pending = *environment->pendingRun;
    std::optional<PendingScriptRun::Run> run = pending.take(turn);
    if (!run) {
        const QString message = QStringLiteral("continuation in jsEvaluator is empty");
        // A script still running after the person stopped its run is no error to show.
        if (pending.isStale(turn))
            Logger(QStringLiteral("CommunicationInContext")).info(message);
        else
            Logger(QStringLiteral("CommunicationInContext")).error(message, toConsole);
        if (id)
            sendReply(id, false, message);
        return;
    }
    if (isTexts) {
        ValueList outputs;
        outputs.reserve(texts.size());
        for (const QString& text : texts)
            outputs << text;
        run->resume(outputs);
        if (id)
            sendReply(id, true, QString());
        return;
    }
    const std::shared_ptr<EvaluatorContext> context = environment->context.lock();
    auto outcome = CommunicationInContextImplementation::decodeResult(encoded, context.get());
    if (auto* outputs = std::get_if<ValueList>(&outcome)) {
        run->resume(*outputs);
        if (id)
            sendReply(id, true, QString());
        return;
    }
    auto& refusal = std::get<CommunicationInContextImplementation::Refusal>(outcome);
    if (!id) {
        run->fail(refusal.runError);
        return;
    }
    // The script hears why first; its run fails once it has (doneAnswered).
    refused.emplace(id, std::make_pair(*run, refusal.runError));
    sendReply(id, false, refusal.scriptError);
}

ScriptProcess::ScriptProcess(std::shared_ptr<const ScriptEnvironment> environment)
    : m_shared(std::make_shared<Shared>()) {
    m_shared->environment = std::move(environment);
    const std::string program = QFile::encodeName(executable()).toStdString();
    const auto cannotStart = [](const QString& why) {
        return EvaluationError::unknownError(QStringLiteral("the script engine could not be started: ") + why);
    };
    int messages[2], stops[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, messages) != 0)
        throw cannotStart(errnoText(errno));
    FileDescriptor childMessages(messages[1]);
    m_shared->socket = FileDescriptor(messages[0]);
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, stops) != 0)
        throw cannotStart(errnoText(errno));
    FileDescriptor childStops(stops[1]);
    m_shared->interrupts = FileDescriptor(stops[0]);
    m_shared->wake = FileDescriptor(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    m_shared->waiterWake = FileDescriptor(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    if (m_shared->wake.get() < 0 || m_shared->waiterWake.get() < 0)
        throw cannotStart(errnoText(errno));
    // A done() result may be large: fewer hand-offs to the reading thread.
    const int bufferBytes = 1 << 20;
    ::setsockopt(m_shared->socket.get(), SOL_SOCKET, SO_SNDBUF, &bufferBytes, sizeof bufferBytes);
    ::setsockopt(childMessages.get(), SOL_SOCKET, SO_SNDBUF, &bufferBytes, sizeof bufferBytes);

    posix_spawn_file_actions_t actions;
    posix_spawnattr_t attributes;
    posix_spawn_file_actions_init(&actions);
    // Standard input and output are nothing of the script's; standard error stays ours.
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    // The child's ends are moved above 4 first: an end that is itself 3 or 4
    // would be overwritten by the other's dup2 before its own.
    const FileDescriptor messagesEnd(::fcntl(childMessages.get(), F_DUPFD_CLOEXEC, 5));
    const FileDescriptor stopsEnd(::fcntl(childStops.get(), F_DUPFD_CLOEXEC, 5));
    if (messagesEnd.get() < 0 || stopsEnd.get() < 0) {
        posix_spawn_file_actions_destroy(&actions);
        throw cannotStart(errnoText(errno));
    }
    posix_spawn_file_actions_adddup2(&actions, messagesEnd.get(), 3);
    posix_spawn_file_actions_adddup2(&actions, stopsEnd.get(), 4);
    // Nothing else of the application's is the script's, even what a library opened without close-on-exec.
    posix_spawn_file_actions_addclosefrom_np(&actions, 5);
    posix_spawnattr_init(&attributes);
    sigset_t none, defaults;
    sigemptyset(&none);
    sigemptyset(&defaults);
    sigaddset(&defaults, SIGPIPE);
    sigaddset(&defaults, SIGSEGV);
    sigaddset(&defaults, SIGBUS);
    posix_spawnattr_setsigmask(&attributes, &none);
    posix_spawnattr_setsigdefault(&attributes, &defaults);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
    std::string name = program;
    const quint64 bound = memoryBound();
    std::string boundOption = "--memory", boundBytes = std::to_string(bound);
    char* argv[] = {name.data(), bound ? boundOption.data() : nullptr, boundBytes.data(), nullptr};
    pid_t pid = 0;
    const int spawned = ::posix_spawn(&pid, program.c_str(), &actions, &attributes, argv, environ);
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
    if (spawned != 0)
        throw cannotStart(QString::fromStdString(program) + QStringLiteral(": ") + errnoText(spawned));
    ++started;
    m_shared->pid = pid;
    m_shared->memoryBound = bound;
    // What its script holds counts with what the application holds.
    MemoryInfo::countProcess(pid);
    std::thread([shared = m_shared] { shared->serve(); }).detach();
}

ScriptProcess::~ScriptProcess() {
    std::lock_guard lock(m_shared->mutex);
    m_shared->killLocked();
}

bool ScriptProcess::run(quint64 turn, const QString& program) {
    const std::chrono::microseconds watch = m_shared->core.watchNext();
    quint8 flags = watch.count() > 0 ? ScriptWire::watchForNext : 0;
    if (auto context = m_shared->environment->context.lock()) {
        flags |= ScriptWire::hasDocument;
        if (context->showForm)
            flags |= ScriptWire::hasForm;
        if (context->showTable)
            flags |= ScriptWire::hasTable;
    }
    ScriptWire::Writer message(Type::run);
    message << turn << flags << CommunicationInContextImplementation::fetchBodyLimit()
            << CommunicationInContextImplementation::fetchTimeoutMilliseconds() << program;
    const QByteArray bytes = message.finish();
    {
        std::lock_guard lock(m_shared->mutex);
        if (m_shared->ended)
            return false;
        m_shared->servedTurn = turn;
        m_shared->watching = watch;
    }
    return m_shared->send(bytes);
}

ValueList ScriptProcess::wait(const Continuation<ValueList>& run, CancellationToken* cancellation) {
    return m_shared->wait(run, cancellation, [this] { letGoOfCore(); });
}

void ScriptProcess::letGoOfCore() {
    m_shared->core.release();
}

void ScriptProcess::reset(std::chrono::milliseconds grace) {
    quint64 generation;
    {
        std::lock_guard lock(m_shared->mutex);
        if (m_shared->ended)
            return;
        const auto deadline = std::chrono::steady_clock::now() + grace;
        // A later stop never puts off the deadline of one still outstanding.
        if (!m_shared->resetOutstandingLocked() || deadline < m_shared->resetDeadline)
            m_shared->resetDeadline = deadline;
        generation = ++m_shared->resetGeneration;
    }
    // The interrupt reaches a script that keeps the process busy; the reset
    // comes after whatever the process has still to read.
    [[maybe_unused]] const ssize_t sent =
        ::send(m_shared->interrupts.get(), &generation, sizeof generation, MSG_NOSIGNAL | MSG_DONTWAIT);
    ScriptWire::Writer reset(Type::reset);
    reset << generation;
    m_shared->send(reset.finish());
    // The reading thread times the deadline; a run waiting for an earlier
    // reset was stopped with this one.
    const quint64 one = 1;
    [[maybe_unused]] const ssize_t woke = ::write(m_shared->wake.get(), &one, sizeof one);
    m_shared->wakeAwaiting();
}

bool ScriptProcess::awaitReset(const Continuation<ValueList>& run, CancellationToken* cancellation) {
    {
        std::lock_guard lock(m_shared->mutex);
        if (!m_shared->resetOutstandingLocked())
            return !m_shared->ended;
    }
    int handler = 0;
    if (cancellation)
        handler = cancellation->addHandler([shared = m_shared] { shared->wakeAwaiting(); });
    bool killed = false;
    {
        std::unique_lock lock(m_shared->mutex);
        for (;;) {
            // Stopped while it waits: the run has its answer, and a close waits for nothing.
            if (!m_shared->resetOutstandingLocked() || run.isResumed() || (cancellation && cancellation->isCancelled()))
                break;
            // A later stop may have brought the deadline forward: read it afresh.
            const auto deadline = m_shared->resetDeadline;
            if (std::chrono::steady_clock::now() >= deadline) {
                m_shared->killLocked();
                killed = true;
                break;
            }
            m_shared->changed.wait_until(lock, deadline);
        }
    }
    if (handler)
        cancellation->removeHandler(handler);
    if (killed)
        m_shared->changed.notify_all();
    return !hasEnded();
}

void ScriptProcess::wakeAwaiting() {
    m_shared->wakeAwaiting();
}

void ScriptProcess::stopTransfers() {
    m_shared->send(ScriptWire::Writer(Type::stopTransfers).finish());
}

bool ScriptProcess::isResetting() const {
    std::lock_guard lock(m_shared->mutex);
    return m_shared->resetOutstandingLocked();
}

bool ScriptProcess::hasEnded() const {
    std::lock_guard lock(m_shared->mutex);
    return m_shared->ended;
}

qint64 ScriptProcess::pid() const {
    return m_shared->pid;
}

QString ScriptProcess::executable() {
    const QString beside = QDir(RuntimeModule::folder()).filePath(runnerName);
    if (QFileInfo(beside).isExecutable())
        return beside;
    const QString path = quillmarsh_script_runner_build_path
                             ? QFile::decodeName(quillmarsh_script_runner_build_path())
                             : QString();
    if (!path.isEmpty() && QFileInfo(path).isExecutable())
        return path;
    throw EvaluationError::unknownError(
        QStringLiteral("cannot run scripts: the script runner is missing (looked for %1)")
            .arg(path.isEmpty() ? beside : beside + QStringLiteral(" and ") + path));
}

quint64 ScriptProcess::startedCount() {
    return started.load();
}

} // namespace quillmarsh
