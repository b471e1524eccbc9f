#include "vision/ModelReader.h"

#include "core/CommonUtility.h"
#include "core/EvaluationError.h"
#include "core/RuntimeModule.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QHash>
#include <QSaveFile>
#include <QSet>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <chrono>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <mutex>
#include <new>
#include <opencv2/core/version.hpp>
#include <openssl/evp.h>
#include <poll.h>
#include <spawn.h>
#include <string>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

extern char** environ;

namespace quillmarsh {

namespace {

const QString readerName = QStringLiteral("quillmarsh-model-reader");

std::atomic<quint64> started{0};

struct Verdict {
    enum class Kind { passed, refused, unsafe, tooLarge };
    Kind kind = Kind::passed;
    QString reason; // the importer's, or why the file could not be read safely
    // The time limit's verdict depends on how busy the machine was: kept for
    // this process only.
    bool timedOut = false;
};

// As written in the cache file: one word and the reason.
QByteArray encode(const Verdict& verdict) {
    static const char* const words[] = {"ok", "refused", "unsafe", "memory"};
    return QByteArray(words[int(verdict.kind)]) + ' ' + verdict.reason.toUtf8() + '\n';
}

std::optional<Verdict> decode(const QByteArray& line) {
    const qsizetype space = line.indexOf(' ');
    const QByteArray word = line.left(space < 0 ? line.size() : space).trimmed();
    const QString reason = space < 0 ? QString() : QString::fromUtf8(line.mid(space + 1)).trimmed();
    if (word == "ok")
        return Verdict{Verdict::Kind::passed, {}};
    if (word == "refused")
        return Verdict{Verdict::Kind::refused, reason};
    if (word == "unsafe")
        return Verdict{Verdict::Kind::unsafe, reason};
    if (word == "memory")
        return Verdict{Verdict::Kind::tooLarge, reason};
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

// The graph's content and what the verdict depends on besides: the input
// shapes the layers' shapes were worked out at, the limits and the importer's version.
// SHA-256, as a remembered pass lets a graph skip the reader: no other graph
// may be made to match it. With the CPU's SHA instructions, tens of
// milliseconds for a 100 MB graph.
QString keyOf(const QByteArray& bytes, const std::vector<std::vector<int>>& shapes) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    if (EVP_Digest(bytes.constData(), size_t(bytes.size()), digest, &length, EVP_sha256(), nullptr) != 1)
        throw std::bad_alloc();
    QString key = QStringLiteral("%1-").arg(bytes.size()) +
                  QString::fromLatin1(QByteArray(reinterpret_cast<const char*>(digest), int(length)).toHex());
    key += shapes.empty() ? QStringLiteral("-any") : QStringLiteral("-") + QString::fromStdString(shapeArguments(shapes));
    key += QStringLiteral("-%1-%2-cv" CV_VERSION).arg(ModelReader::addressSpaceLimit >> 20).arg(ModelReader::timeLimitSeconds);
    return key;
}

QString cacheFile(const QString& key) {
    try {
        return QDir(CommonUtility::cacheDirectory().toLocalFile()).filePath(QStringLiteral("model-reads/") + key);
    } catch (const EvaluationError&) {
        return {}; // no cache folder: remembered in memory only
    }
}

std::optional<Verdict> persisted(const QString& key) {
    const QString path = cacheFile(key);
    QFile file(path);
    if (path.isEmpty() || !file.open(QIODevice::ReadOnly))
        return std::nullopt;
    return decode(file.read(64 * 1024));
}

void persist(const QString& key, const Verdict& verdict) {
    const QString path = cacheFile(key);
    if (path.isEmpty() || !QDir().mkpath(QFileInfo(path).path()))
        return;
    QSaveFile file(path);
    if (file.open(QIODevice::WriteOnly) && file.write(encode(verdict)) >= 0)
        file.commit();
}

struct Known {
    std::mutex mutex;
    std::condition_variable changed;
    QHash<QString, Verdict> verdicts;
    QSet<QString> reading;
};

Known& known() {
    static Known k;
    return k;
}

class FileDescriptor {
public:
    explicit FileDescriptor(int fd = -1) : m_fd(fd) {}
    FileDescriptor(const FileDescriptor&) = delete;
    FileDescriptor& operator=(const FileDescriptor&) = delete;
    ~FileDescriptor() { close(); }
    int get() const { return m_fd; }
    void close() {
        if (m_fd >= 0)
            ::close(m_fd);
        m_fd = -1;
    }

private:
    int m_fd;
};

[[noreturn]] void cannotStart(const QString& context, const QString& why) {
    throw EvaluationError::unknownError(context + QStringLiteral("the model reader could not be started: ") + why);
}

QString unsafeSignal(int signal) {
    const char* name = ::strsignal(signal);
    return QStringLiteral("reading it stopped with signal %1").arg(signal) +
           (name ? QStringLiteral(" (%1)").arg(QString::fromLocal8Bit(name)) : QString());
}

// Runs the reader on `bytes`, fed through its standard input; its first line
// of output, the time limit and how it ended give the verdict.
Verdict runReader(const QString& context, const QByteArray& bytes, const std::vector<std::vector<int>>& shapes) {
    const std::string program = QFile::encodeName(ModelReader::executable()).toStdString();
    std::vector<std::string> arguments{program, "--address-space", std::to_string(ModelReader::addressSpaceLimit), "-"};
    for (const std::vector<int>& shape : shapes)
        arguments.push_back(shapeArguments({shape}));
    std::vector<char*> argv;
    for (std::string& argument : arguments)
        argv.push_back(argument.data());
    argv.push_back(nullptr);

    // A socket for its input: a send to a reader that died fails with EPIPE
    // instead of raising SIGPIPE here.
    int input[2], output[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, input) != 0)
        cannotStart(context, QString::fromLocal8Bit(::strerror(errno)));
    FileDescriptor toReader(input[0]), readerInput(input[1]);
    if (::pipe2(output, O_CLOEXEC) != 0)
        cannotStart(context, QString::fromLocal8Bit(::strerror(errno)));
    FileDescriptor fromReader(output[0]), readerOutput(output[1]);

    posix_spawn_file_actions_t actions;
    posix_spawnattr_t attributes;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, readerInput.get(), STDIN_FILENO);
    posix_spawn_file_actions_adddup2(&actions, readerOutput.get(), STDOUT_FILENO);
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
        cannotStart(context, QString::fromStdString(program) + QStringLiteral(": ") + QString::fromLocal8Bit(::strerror(spawned)));
    ++started;
    readerInput.close();
    readerOutput.close();
    ::fcntl(toReader.get(), F_SETFL, ::fcntl(toReader.get(), F_GETFL) | O_NONBLOCK);

    using Clock = std::chrono::steady_clock;
    const Clock::time_point deadline = Clock::now() + std::chrono::seconds(ModelReader::timeLimitSeconds);
    QByteArray line;
    qsizetype sent = 0;
    bool timedOut = false;
    for (;;) {
        pollfd fds[2] = {{fromReader.get(), POLLIN, 0}, {toReader.get(), POLLOUT, 0}};
        const nfds_t count = toReader.get() >= 0 ? 2 : 1;
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
        if (left <= 0) {
            timedOut = true;
            break;
        }
        const int ready = ::poll(fds, count, int(std::min<qint64>(left, 1000)));
        if (ready < 0 && errno != EINTR)
            break;
        if (ready <= 0)
            continue;
        if (count == 2 && fds[1].revents) {
            const ssize_t wrote = ::send(toReader.get(), bytes.constData() + sent, size_t(bytes.size() - sent), MSG_NOSIGNAL);
            if (wrote > 0)
                sent += wrote;
            if (sent == bytes.size() || (wrote < 0 && errno != EAGAIN && errno != EINTR))
                toReader.close(); // the end of the graph
        }
        if (fds[0].revents) {
            char block[4096];
            const ssize_t got = ::read(fromReader.get(), block, sizeof block);
            if (got == 0 || (got < 0 && errno != EINTR && errno != EAGAIN))
                break; // the reader is done
            // Only the first line counts; a bound on what is kept.
            if (got > 0 && line.size() < 64 * 1024)
                line.append(block, got);
        }
    }
    if (timedOut)
        ::kill(pid, SIGKILL);
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    if (timedOut)
        return {Verdict::Kind::unsafe, QStringLiteral("it took longer than %1 s").arg(ModelReader::timeLimitSeconds), true};
    if (WIFSIGNALED(status))
        return {Verdict::Kind::unsafe, unsafeSignal(WTERMSIG(status))};
    if (WIFEXITED(status) && WEXITSTATUS(status) == 0) {
        const qsizetype end = line.indexOf('\n');
        if (const std::optional<Verdict> verdict = decode(line.left(end < 0 ? line.size() : end)))
            return verdict->kind == Verdict::Kind::tooLarge
                       ? Verdict{Verdict::Kind::tooLarge, QStringLiteral("it needed more memory than a run may use (%1 MiB)")
                                                              .arg(ModelReader::addressSpaceLimit >> 20)}
                       : *verdict;
    }
    return {Verdict::Kind::unsafe, QStringLiteral("reading it ended with exit status %1 and no verdict")
                                       .arg(WIFEXITED(status) ? WEXITSTATUS(status) : -1)};
}

} // namespace

QString ModelReader::executable() {
    const QString beside = QDir(RuntimeModule::folder()).filePath(readerName);
    if (QFileInfo(beside).isExecutable())
        return beside;
    const QString built = QStringLiteral(QUILLMARSH_MODEL_READER_BUILD_PATH);
    if (QFileInfo(built).isExecutable())
        return built;
    throw EvaluationError::unknownError(
        QStringLiteral("cannot read model graphs: the model reader is missing (looked for %1 and %2)").arg(beside, built));
}

quint64 ModelReader::startedCount() { return started.load(); }

std::vector<int> ModelReader::pictureShape(QSize size) { return {1, 3, size.height(), size.width()}; }

std::optional<QString> ModelReader::check(const QString& context, const QByteArray& bytes,
                                          const std::vector<std::vector<int>>& inputShapes) {
    const QString key = keyOf(bytes, inputShapes);
    Known& k = known();
    Verdict verdict;
    {
        std::unique_lock lock(k.mutex);
        k.changed.wait(lock, [&] { return !k.reading.contains(key); });
        const auto found = k.verdicts.constFind(key);
        if (found != k.verdicts.constEnd()) {
            verdict = *found;
        } else {
            k.reading.insert(key);
            lock.unlock();
            std::optional<Verdict> read;
            try {
                read = persisted(key);
                if (!read) {
                    read = runReader(context, bytes, inputShapes);
                    if (!read->timedOut)
                        persist(key, *read);
                }
            } catch (...) {
                lock.lock();
                k.reading.remove(key);
                k.changed.notify_all();
                throw;
            }
            lock.lock();
            k.verdicts.insert(key, *read);
            k.reading.remove(key);
            k.changed.notify_all();
            verdict = *read;
        }
    }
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
