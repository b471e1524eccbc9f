#include "vision/ModelReader.h"

#include "core/CommonUtility.h"
#include "core/Continuation.h"
#include "core/FileDescriptor.h"
#include "core/EvaluationError.h"
#include "core/Logger.h"
#include "core/RuntimeModule.h"
#include "core/StopWait.h"
#include "vision/ReaderText.h"

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QHash>
#include <QSaveFile>
#include <QScopeGuard>
#include <QStringDecoder>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <chrono>
#include <csignal>
#include <cstring>
#include <exception>
#include <fcntl.h>
#include <memory>
#include <mutex>
#include <new>
#include <opencv2/core/version.hpp>
#include <openssl/evp.h>
#include <poll.h>
#include <pthread.h>
#include <spawn.h>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>
#include <utility>
#include <vector>

extern char** environ;

namespace quillmarsh {

namespace {

const QString readerName = QStringLiteral("quillmarsh-model-reader");

// What a cache entry or the reader's answer may hold: one line of a reason.
constexpr qsizetype verdictBytes = 64 * 1024;

std::atomic<quint64> started{0};
std::atomic<bool> cpuClockUnreadable{false};

// A verdict the reader reached: its answer, or its own crash.
struct Verdict {
    enum class Kind { passed, refused, unsafe, tooLarge };
    Kind kind = Kind::passed;
    QString reason; // the importer's, or why the file could not be read safely
};

// The reader reached no verdict (it could not start, was killed from outside,
// ran out of time, or could not be followed to its end): `reason` says so
// without blaming the file, and answers this attempt only.
struct NoVerdict {
    QString reason;
};

const char* const words[] = {"ok", "refused", "unsafe", "memory"};

// As written in the cache file: one word, the reason, one line.
QByteArray encode(const Verdict& verdict) {
    const QByteArray word(words[int(verdict.kind)]);
    return (verdict.kind == Verdict::Kind::passed ? word : word + ' ' + verdict.reason.toUtf8()) + '\n';
}

// A line as encode() writes it, without its end; nullopt for anything else.
// The reader's own line is read leniently: its reason quotes the importer,
// which quotes names of the graph, any bytes.
std::optional<Verdict> decode(const QByteArray& line, bool fromReader = false) {
    if (!fromReader && (line.contains('\n') || line.contains('\r') || line.contains('\0')))
        return std::nullopt;
    const qsizetype space = line.indexOf(' ');
    const QByteArray word = line.left(space < 0 ? line.size() : space);
    const QByteArray said = space < 0 ? QByteArray() : line.mid(space + 1);
    QStringDecoder utf8(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless);
    const QString reason = fromReader ? ReaderText::cleaned(said, ModelReader::reasonBytes) : utf8(said);
    if (utf8.hasError())
        return std::nullopt;
    for (int kind = 0; kind < int(std::size(words)); ++kind) {
        if (word != words[kind])
            continue;
        // A pass has no reason; a refusal always has one.
        if ((kind == int(Verdict::Kind::passed)) != (space < 0) || (space >= 0 && reason.trimmed().isEmpty()))
            return std::nullopt;
        return Verdict{Verdict::Kind(kind), reason};
    }
    return std::nullopt;
}

// The input shapes as the reader takes them: "1,3,32,32 1,77"; as a key, with "_".
std::string shapeArguments(const std::vector<std::vector<int>>& shapes, char between = '_') {
    std::string text;
    for (const std::vector<int>& shape : shapes) {
        if (!text.empty())
            text += between;
        for (size_t i = 0; i < shape.size(); ++i)
            text += (i ? "," : "") + std::to_string(shape[i]);
    }
    return text;
}

class Digest {
public:
    Digest() : m_context(EVP_MD_CTX_new()) {
        if (!m_context || EVP_DigestInit_ex(m_context, EVP_sha256(), nullptr) != 1)
            fail();
    }
    Digest(const Digest&) = delete;
    Digest& operator=(const Digest&) = delete;
    ~Digest() { EVP_MD_CTX_free(m_context); }
    void add(const char* data, size_t size) {
        if (EVP_DigestUpdate(m_context, data, size) != 1)
            fail();
    }
    QByteArray hex() {
        unsigned char digest[EVP_MAX_MD_SIZE];
        unsigned int length = 0;
        if (EVP_DigestFinal_ex(m_context, digest, &length) != 1)
            fail();
        return QByteArray(reinterpret_cast<const char*>(digest), int(length)).toHex();
    }

private:
    [[noreturn]] void fail() {
        EVP_MD_CTX_free(m_context);
        m_context = nullptr;
        throw std::bad_alloc();
    }
    EVP_MD_CTX* m_context;
};

// The reader's build, by the content of its file: a reader with other checks
// gives other verdicts, so it reads the graphs an earlier one read again.
// Hashed once per file as long as it is not changed.
QString readerVersion(const QString& path) {
    struct Hashed {
        qint64 size = -1;
        QDateTime modified;
        QString version;
    };
    static std::mutex mutex;
    static QHash<QString, Hashed> hashed;
    const QFileInfo info(path);
    {
        std::lock_guard lock(mutex);
        const auto found = hashed.constFind(path);
        if (found != hashed.constEnd() && found->size == info.size() && found->modified == info.lastModified())
            return found->version;
    }
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        throw EvaluationError::unknownError(QStringLiteral("cannot read model graphs: the model reader %1 cannot be read: %2")
                                                .arg(path, file.errorString()));
    Digest digest;
    std::vector<char> block(1 << 20);
    for (qint64 got; (got = file.read(block.data(), qint64(block.size()))) > 0;)
        digest.add(block.data(), size_t(got));
    const QString version = QString::fromLatin1(digest.hex().left(16));
    std::lock_guard lock(mutex);
    hashed.insert(path, {info.size(), info.lastModified(), version});
    return version;
}

// The graph's content and what the verdict depends on besides: the input
// shapes the layers' shapes were worked out at, the limits, the importer's
// version and the reader's build. SHA-256, as a remembered pass lets a graph
// skip the reader: no other graph may be made to match it. With the CPU's SHA
// instructions, tens of milliseconds for a 100 MB graph.
QString keyOf(const QByteArray& bytes, const std::vector<std::vector<int>>& shapes, const QString& reader) {
    Digest digest;
    digest.add(bytes.constData(), size_t(bytes.size()));
    QString key = QStringLiteral("%1-").arg(bytes.size()) + QString::fromLatin1(digest.hex());
    key += shapes.empty() ? QStringLiteral("-any") : QStringLiteral("-") + QString::fromStdString(shapeArguments(shapes));
    key += QStringLiteral("-%1-%2-cv" CV_VERSION "-reader-%3")
               .arg(ModelReader::addressSpaceLimit >> 20)
               .arg(ModelReader::timeLimits().cpuSeconds)
               .arg(readerVersion(reader));
    return key;
}

QString cacheFile(const QString& key) {
    try {
        return QDir(CommonUtility::cacheDirectory().toLocalFile()).filePath(QStringLiteral("model-reads/") + key);
    } catch (const EvaluationError&) {
        return {}; // no cache folder: remembered in memory only
    }
}

// The remembered verdict; an entry that is not a regular file (a named pipe
// would make the read wait), is too long or cannot be parsed is none.
std::optional<Verdict> persisted(const QString& key) {
    const QString path = cacheFile(key);
    if (path.isEmpty())
        return std::nullopt;
    const int fd = ::open(QFile::encodeName(path).constData(), O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0)
        return std::nullopt;
    struct stat status {};
    QByteArray text;
    if (::fstat(fd, &status) == 0 && S_ISREG(status.st_mode) && status.st_size <= verdictBytes) {
        text.resize(verdictBytes + 1);
        qsizetype got = 0;
        for (ssize_t n; got < text.size() && (n = ::read(fd, text.data() + got, size_t(text.size() - got))) != 0;) {
            if (n < 0 && errno == EINTR)
                continue;
            if (n < 0) {
                got = -1;
                break;
            }
            got += n;
        }
        text.resize(std::max<qsizetype>(got, 0));
        if (got < 0)
            text.clear();
    }
    ::close(fd);
    if (!text.endsWith('\n'))
        return std::nullopt;
    text.chop(1);
    return decode(text);
}

void persist(const QString& key, const Verdict& verdict) {
    const QString path = cacheFile(key);
    if (path.isEmpty() || !QDir().mkpath(QFileInfo(path).path()))
        return;
    // Renamed over whatever was there, a named pipe too.
    QSaveFile file(path);
    if (file.open(QIODevice::WriteOnly) && file.write(encode(verdict)) >= 0)
        file.commit();
}

// One reading of a graph, which concurrent checks of it wait for.
struct Attempt {
    bool done = false;
    std::optional<Verdict> verdict;
    std::optional<NoVerdict> noVerdict;
    std::exception_ptr failure;
    bool stopped = false; // answers the check that stopped it only
};

struct Known {
    std::mutex mutex;
    std::condition_variable changed;
    QHash<QString, Verdict> verdicts;
    QHash<QString, std::shared_ptr<Attempt>> reading;
    int waiting = 0; // checks waiting for another's reader
};

Known& known() {
    static Known k;
    return k;
}

struct Named {
    std::mutex mutex;
    QString path;
};

Named& named() {
    static Named n;
    return n;
}

struct Limits {
    std::mutex mutex;
    ModelReader::TimeLimits limits;
};

Limits& timeLimitsInForce() {
    static Limits l;
    return l;
}

// The started reader: killed and reaped unless waited for to its end, so that
// no failure here leaves it running.
class Child {
public:
    explicit Child(pid_t pid) : m_pid(pid) {}
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;
    ~Child() {
        if (m_pid <= 0)
            return;
        ::kill(m_pid, SIGKILL);
        int status = 0;
        while (::waitpid(m_pid, &status, 0) < 0 && errno == EINTR) {
        }
    }
    void kill() { ::kill(m_pid, SIGKILL); }
    // How it ended; throws NoVerdict when that cannot be known (SIGCHLD
    // ignored reaps it before us, for one).
    int wait() {
        int status = 0;
        pid_t waited;
        while ((waited = ::waitpid(m_pid, &status, 0)) < 0 && errno == EINTR) {
        }
        const int error = errno;
        // Gone either way: its number may be another process's by now.
        m_pid = 0;
        if (waited < 0)
            throw NoVerdict{QStringLiteral("how the model reader ended is unknown: %1").arg(QString::fromLocal8Bit(::strerror(error)))};
        return status;
    }

private:
    pid_t m_pid;
};

// Writes to the reader's pipe fail with EPIPE instead of raising SIGPIPE in
// this process: blocked in this thread while it lives, and one raised here is
// taken back before the mask is restored.
class NoBrokenPipeSignal {
public:
    NoBrokenPipeSignal() {
        sigemptyset(&m_pipe);
        sigaddset(&m_pipe, SIGPIPE);
        sigset_t pending;
        sigpending(&pending);
        m_pendingBefore = sigismember(&pending, SIGPIPE) == 1;
        pthread_sigmask(SIG_BLOCK, &m_pipe, &m_previous);
    }
    NoBrokenPipeSignal(const NoBrokenPipeSignal&) = delete;
    NoBrokenPipeSignal& operator=(const NoBrokenPipeSignal&) = delete;
    ~NoBrokenPipeSignal() {
        if (m_raised && !m_pendingBefore) {
            const timespec none{0, 0};
            while (sigtimedwait(&m_pipe, nullptr, &none) < 0 && errno == EINTR) {
            }
        }
        pthread_sigmask(SIG_SETMASK, &m_previous, nullptr);
    }
    void raised() { m_raised = true; }

private:
    sigset_t m_pipe;
    sigset_t m_previous;
    bool m_pendingBefore = false;
    bool m_raised = false;
};

QString signalText(int signal) {
    const char* name = ::strsignal(signal);
    return QStringLiteral("signal %1").arg(signal) +
           (name ? QStringLiteral(" (%1)").arg(QString::fromLocal8Bit(name)) : QString());
}

// Whether the reader ended by `signal` of its own crash: it says so in a line
// of its own before it ends. Any signal without that line (SIGKILL from the
// out-of-memory killer, a person's SIGTERM, another program's SIGSEGV) came
// from outside.
bool toldCrash(const QByteArray& output, int signal) {
    for (const QByteArray& line : output.split('\n')) {
        bool number = false;
        if (line.startsWith("crash ") && line.mid(6).toInt(&number) == signal && number)
            return true;
    }
    return false;
}

// What the reader wrote to standard error, kept to a bound; the rest is
// read and counted so that the reader never waits on a full pipe.
struct ErrorOutput {
    QByteArray kept;
    quint64 leftOut = 0;

    // Reads what `fd` has: the bytes read, 0 at its end, -1 for none yet.
    ssize_t readFrom(int fd) {
        char block[4096];
        const ssize_t got = ::read(fd, block, sizeof block);
        if (got < 0)
            return errno == EINTR || errno == EAGAIN ? -1 : 0;
        const qsizetype keep = std::clamp<qsizetype>(ModelReader::reasonBytes - kept.size(), 0, got);
        kept.append(block, keep);
        leftOut += quint64(got - keep);
        return got;
    }
    void log() const {
        if (kept.isEmpty())
            return;
        QString text = ReaderText::cleaned(kept, ModelReader::reasonBytes, leftOut > 0).trimmed();
        if (leftOut > 0)
            text += QStringLiteral(" (%1 more bytes left out)").arg(leftOut);
        Logger(QStringLiteral("ModelReader")).info(QStringLiteral("the model reader wrote to standard error: ") + text);
    }
};

// The check was stopped: the reader was ended, and reached no verdict.
struct Stopped {};

// The time the reader has had: the CPU time it spent, which a busy machine
// does not make longer, and the wall-clock time it has been running. Without
// a CPU clock that can be read, the CPU limit bounds the wall-clock time.
class ReaderClock {
public:
    ReaderClock(pid_t pid, ModelReader::TimeLimits limits)
        : m_limits(limits), m_start(std::chrono::steady_clock::now()) {
        if (cpuClockUnreadable || ::clock_getcpuclockid(pid, &m_cpu) != 0)
            m_cpu = -1;
    }
    // Why the reader is out of time; nothing while it has time left.
    std::optional<QString> outOfTime() const {
        timespec spent {};
        if (m_cpu != -1 && ::clock_gettime(m_cpu, &spent) != 0)
            m_cpu = -1; // from now on, as if it never could be read
        const auto ran = std::chrono::steady_clock::now() - m_start;
        if (m_cpu != -1 && spent.tv_sec >= m_limits.cpuSeconds)
            return QStringLiteral("the model reader reached no verdict within %1 s of CPU time").arg(m_limits.cpuSeconds);
        if (m_cpu == -1 && ran >= std::chrono::seconds(m_limits.cpuSeconds))
            return QStringLiteral("the model reader reached no verdict within %1 s (its CPU time could not be read, "
                                  "so the time it ran was counted)")
                .arg(m_limits.cpuSeconds);
        if (ran >= std::chrono::seconds(m_limits.wallSeconds))
            return QStringLiteral("the model reader reached no verdict within %1 s (of which it spent %2 s on the CPU)")
                .arg(m_limits.wallSeconds)
                .arg(spent.tv_sec);
        return std::nullopt;
    }

private:
    ModelReader::TimeLimits m_limits;
    std::chrono::steady_clock::time_point m_start;
    mutable clockid_t m_cpu = -1;
};

// Runs the reader on `bytes`, streamed through a pipe to its standard input;
// its first line of output and how it ended give the verdict. Throws
// NoVerdict when it reached none.
Verdict runReader(const QString& executable, const QByteArray& bytes, const std::vector<std::vector<int>>& shapes,
                  const CancellationToken* stop) {
    const std::string program = QFile::encodeName(executable).toStdString();
    std::vector<std::string> arguments{program, "--address-space", std::to_string(ModelReader::addressSpaceLimit), "-"};
    for (const std::vector<int>& shape : shapes)
        arguments.push_back(shapeArguments({shape}));
    std::vector<char*> argv;
    for (std::string& argument : arguments)
        argv.push_back(argument.data());
    argv.push_back(nullptr);

    const auto cannotStart = [](const QString& why) {
        return NoVerdict{QStringLiteral("the model reader could not be started: ") + why};
    };
    // A pipe, not a socket: the reader hands it to the importer as a file.
    int input[2], outputs[2];
    if (::pipe2(input, O_CLOEXEC) != 0)
        throw cannotStart(QString::fromLocal8Bit(::strerror(errno)));
    FileDescriptor readerInput(input[0]), toReader(input[1]);
    if (::pipe2(outputs, O_CLOEXEC) != 0)
        throw cannotStart(QString::fromLocal8Bit(::strerror(errno)));
    FileDescriptor fromReader(outputs[0]), readerOutput(outputs[1]);
    int errors[2];
    if (::pipe2(errors, O_CLOEXEC | O_NONBLOCK) != 0)
        throw cannotStart(QString::fromLocal8Bit(::strerror(errno)));
    FileDescriptor fromReaderErrors(errors[0]), readerErrors(errors[1]);
    ::fcntl(readerErrors.get(), F_SETFL, 0); // blocking on the reader's side
    // Fewer wake-ups for a graph of hundreds of megabytes; the default serves too.
    ::fcntl(toReader.get(), F_SETPIPE_SZ, 1 << 20);

    posix_spawn_file_actions_t actions;
    posix_spawnattr_t attributes;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, readerInput.get(), STDIN_FILENO);
    posix_spawn_file_actions_adddup2(&actions, readerOutput.get(), STDOUT_FILENO);
    posix_spawn_file_actions_adddup2(&actions, readerErrors.get(), STDERR_FILENO);
    posix_spawnattr_init(&attributes);
    sigset_t none, defaults;
    sigemptyset(&none);
    sigemptyset(&defaults);
    sigaddset(&defaults, SIGPIPE);
    posix_spawnattr_setsigmask(&attributes, &none);
    posix_spawnattr_setsigdefault(&attributes, &defaults);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
    pid_t pid = 0;
    const int spawned = ::posix_spawn(&pid, program.c_str(), &actions, &attributes, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
    if (spawned != 0)
        throw cannotStart(executable + QStringLiteral(": ") + QString::fromLocal8Bit(::strerror(spawned)));
    Child child(pid);
    ++started;
    readerInput.close();
    readerOutput.close();
    readerErrors.close();
    ::fcntl(toReader.get(), F_SETFL, ::fcntl(toReader.get(), F_GETFL) | O_NONBLOCK);

    const ModelReader::TimeLimits limits = ModelReader::timeLimits();
    ReaderClock clock(pid, limits);
    QByteArray output;
    ErrorOutput errorOutput;
    qsizetype sent = 0;
    std::optional<QString> outOfTime;
    bool stopped = false;
    {
        NoBrokenPipeSignal noSignal;
        for (;;) {
            // A closed one (-1) is left out by poll().
            pollfd fds[3] = {{fromReader.get(), POLLIN, 0}, {toReader.get(), POLLOUT, 0}, {fromReaderErrors.get(), POLLIN, 0}};
            stopped = stop && stop->isCancelled();
            outOfTime = clock.outOfTime();
            if (stopped || outOfTime) {
                child.kill();
                break;
            }
            // Short enough to heed a stop, and the CPU time spent, at once.
            const int ready = ::poll(fds, 3, 100);
            if (ready < 0 && errno != EINTR)
                throw NoVerdict{QStringLiteral("waiting for the model reader failed: ") +
                                QString::fromLocal8Bit(::strerror(errno))};
            if (ready <= 0)
                continue;
            if (fds[2].revents && errorOutput.readFrom(fromReaderErrors.get()) == 0)
                fromReaderErrors.close();
            if (fds[1].revents) {
                const ssize_t wrote = ::write(toReader.get(), bytes.constData() + sent, size_t(bytes.size() - sent));
                const int error = wrote < 0 ? errno : 0;
                if (wrote > 0)
                    sent += wrote;
                if (error == EPIPE)
                    noSignal.raised();
                // Part of a graph would be refused for what it is not.
                else if (error != 0 && error != EAGAIN && error != EINTR)
                    throw NoVerdict{QStringLiteral("the graph could not be handed to the model reader: ") +
                                    QString::fromLocal8Bit(::strerror(error))};
                if (sent == bytes.size() || error == EPIPE)
                    toReader.close(); // the end of the graph, or a reader that stopped reading
            }
            if (fds[0].revents) {
                char block[4096];
                const ssize_t got = ::read(fromReader.get(), block, sizeof block);
                if (got == 0 || (got < 0 && errno != EINTR && errno != EAGAIN))
                    break; // the reader is done
                // The first line and a crash's line count; a bound on what is kept.
                if (got > 0 && output.size() < verdictBytes)
                    output.append(block, got);
            }
        }
    }
    const int status = child.wait();
    // What is left of its standard error, unless something it started holds it open.
    for (int block = 0; fromReaderErrors.get() >= 0 && block < 64 && errorOutput.readFrom(fromReaderErrors.get()) > 0; ++block) {
    }
    errorOutput.log();
    if (stopped)
        throw Stopped{};
    if (outOfTime)
        throw NoVerdict{*outOfTime};
    if (WIFSIGNALED(status)) {
        if (toldCrash(output, WTERMSIG(status)))
            return {Verdict::Kind::unsafe, QStringLiteral("reading it stopped with ") + signalText(WTERMSIG(status))};
        throw NoVerdict{QStringLiteral("the model reader was stopped from outside by %1 before it reached a verdict")
                            .arg(signalText(WTERMSIG(status)))};
    }
    if (WIFEXITED(status) && WEXITSTATUS(status) == 0) {
        const qsizetype end = output.indexOf('\n');
        const std::optional<Verdict> verdict = end < 0 ? std::nullopt : decode(output.left(end), true);
        // "unsafe" is ours to say, never the reader's.
        if (verdict && verdict->kind == Verdict::Kind::tooLarge)
            return {Verdict::Kind::tooLarge, QStringLiteral("it needed more memory than a run may use (%1 MiB)")
                                                 .arg(ModelReader::addressSpaceLimit >> 20)};
        if (verdict && verdict->kind != Verdict::Kind::unsafe)
            return *verdict;
    }
    if (WIFEXITED(status) && (WEXITSTATUS(status) == 126 || WEXITSTATUS(status) == 127))
        throw cannotStart(QStringLiteral("it ended with exit status %1").arg(WEXITSTATUS(status)));
    throw NoVerdict{QStringLiteral("the model reader ended with exit status %1 and no verdict")
                        .arg(WIFEXITED(status) ? WEXITSTATUS(status) : -1)};
}

} // namespace

QString ModelReader::executable() {
    const QString beside = QDir(RuntimeModule::folder()).filePath(readerName);
    if (QFileInfo(beside).isExecutable())
        return beside;
    QString path;
    {
        std::lock_guard lock(named().mutex);
        path = named().path;
    }
    if (!path.isEmpty() && QFileInfo(path).isExecutable())
        return path;
    throw EvaluationError::unknownError(
        QStringLiteral("cannot read model graphs: the model reader is missing (looked for %1)")
            .arg(path.isEmpty() ? beside : beside + QStringLiteral(" and ") + path));
}

void ModelReader::useReader(const QString& path) {
    std::lock_guard lock(named().mutex);
    named().path = path;
}

quint64 ModelReader::startedCount() { return started.load(); }

int ModelReader::waitingCount() {
    std::lock_guard lock(known().mutex);
    return known().waiting;
}

std::vector<int> ModelReader::pictureShape(QSize size) { return {1, 3, size.height(), size.width()}; }

ModelReader::TimeLimits ModelReader::timeLimits() {
    std::lock_guard lock(timeLimitsInForce().mutex);
    return timeLimitsInForce().limits;
}

bool ModelReader::setCpuClockUnreadable(bool unreadable) { return cpuClockUnreadable.exchange(unreadable); }

ModelReader::TimeLimits ModelReader::setTimeLimits(TimeLimits given) {
    std::lock_guard lock(timeLimitsInForce().mutex);
    return std::exchange(timeLimitsInForce().limits, given);
}

std::optional<QString> ModelReader::check(const QString& context, const QByteArray& bytes,
                                          const std::vector<std::vector<int>>& inputShapes,
                                          const CancellationToken* stop) {
    const QString reader = executable();
    const QString key = keyOf(bytes, inputShapes, reader);
    const auto stoppedError = [&] {
        return EvaluationError::userCancel(context + QStringLiteral("the check of the graph was stopped"));
    };
    Known& k = known();
    std::shared_ptr<Attempt> attempt;
    std::unique_lock lock(k.mutex);
    for (;;) {
        if (const auto found = k.verdicts.constFind(key); found != k.verdicts.constEnd()) {
            attempt = std::make_shared<Attempt>();
            attempt->verdict = *found;
        } else if (const auto reading = k.reading.constFind(key); reading != k.reading.constEnd()) {
            // Another thread's reader: its outcome answers this check too,
            // unless that check was stopped.
            attempt = *reading;
            ++k.waiting;
            const auto waited = qScopeGuard([&k] { --k.waiting; }); // under the lock, thrown or not
            if (!waitUnlessStopped(k.changed, lock, [&] { return attempt->done; }, stop))
                throw stoppedError();
            if (attempt->stopped)
                continue;
        } else {
            attempt = std::make_shared<Attempt>();
            k.reading.insert(key, attempt);
            lock.unlock();
            try {
                attempt->verdict = persisted(key);
                if (!attempt->verdict) {
                    attempt->verdict = runReader(reader, bytes, inputShapes, stop);
                    persist(key, *attempt->verdict);
                }
            } catch (const NoVerdict& noVerdict) {
                attempt->verdict.reset();
                attempt->noVerdict = noVerdict;
            } catch (const Stopped&) {
                attempt->verdict.reset();
                attempt->stopped = true;
            } catch (...) {
                attempt->verdict.reset();
                attempt->failure = std::current_exception();
            }
            lock.lock();
            if (attempt->verdict)
                k.verdicts.insert(key, *attempt->verdict);
            k.reading.remove(key);
            attempt->done = true;
            k.changed.notify_all();
            if (attempt->stopped)
                throw stoppedError();
        }
        break;
    }
    lock.unlock();
    if (attempt->failure)
        std::rethrow_exception(attempt->failure);
    if (attempt->noVerdict)
        throw EvaluationError::unknownError(context + attempt->noVerdict->reason);
    const Verdict& verdict = *attempt->verdict;
    switch (verdict.kind) {
    case Verdict::Kind::passed:
        return std::nullopt;
    case Verdict::Kind::refused:
        return verdict.reason;
    case Verdict::Kind::tooLarge:
        throw EvaluationError::highMemoryUsage(context + QStringLiteral("the file could not be read safely: ") + verdict.reason);
    case Verdict::Kind::unsafe:
        break;
    }
    throw EvaluationError::unknownError(context + QStringLiteral("the file could not be read safely: ") + verdict.reason);
}

} // namespace quillmarsh
