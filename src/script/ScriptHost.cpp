#include "script/ScriptHost.h"

#include "core/Logger.h"
#include "script/JavascriptContext.h"
#include "script/ScriptProcess.h"

#include <QCoreApplication>
#include <QJSEngine>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QSocketNotifier>
#include <cerrno>
#include <chrono>
#include <poll.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

namespace quillmarsh {

using ScriptWire::Type;

void ScriptEngines::add(QJSEngine* engine) {
    std::lock_guard lock(m_mutex);
    m_engines.insert(engine);
    if (m_interrupted > m_reset)
        engine->setInterrupted(true);
}

void ScriptEngines::remove(QJSEngine* engine) {
    std::lock_guard lock(m_mutex);
    m_engines.erase(engine);
}

void ScriptEngines::interruptAll(quint64 generation) {
    std::lock_guard lock(m_mutex);
    if (generation <= m_reset)
        return;
    m_interrupted = std::max(m_interrupted, generation);
    for (QJSEngine* engine : m_engines)
        engine->setInterrupted(true);
}

void ScriptEngines::resumeAll(quint64 generation) {
    std::lock_guard lock(m_mutex);
    m_reset = std::max(m_reset, generation);
    // An interrupt of a later stop stays in force.
    if (m_interrupted > m_reset)
        return;
    for (QJSEngine* engine : m_engines)
        engine->setInterrupted(false);
}

bool ScriptEngines::stopPending() const {
    std::lock_guard lock(m_mutex);
    return m_interrupted > m_reset;
}

namespace {

// Hands this process's log records to the application's loggers.
class ForwardingHandler final : public LogHandler {
public:
    ForwardingHandler(ScriptHost& host, QString label) : m_host(host), m_label(std::move(label)) {
        setLogLevel(LogLevel::trace); // the application's loggers decide
    }
    std::unique_ptr<LogHandler> clone() const override { return std::make_unique<ForwardingHandler>(*this); }
    void log(LogLevel level, const QString& message, const LogMetadata& metadata) const override {
        ScriptWire::Writer record(Type::log);
        record << m_label << quint8(level) << ScriptWire::cutText(message) << metadata;
        m_host.send(record);
    }

private:
    ScriptHost& m_host;
    QString m_label;
};

} // namespace

ScriptHost::ScriptHost(int socket, int interrupts) : m_socket(socket), m_interrupts(interrupts) {
    CPU_ZERO(&m_cores);
    ::sched_getaffinity(0, sizeof m_cores, &m_cores);
    LoggingSystem::bootstrap([this](const QString& label) { return std::make_unique<ForwardingHandler>(*this, label); });
}

ScriptHost::~ScriptHost() {
    delete m_network;
    m_answers.clear();
    m_current.reset();
}

void ScriptHost::watchInterrupts() {
    for (;;) {
        quint64 generation = 0;
        const ssize_t got = ::recv(m_interrupts, &generation, sizeof generation, MSG_WAITALL);
        if (got < 0 && errno == EINTR)
            continue;
        // The application is gone, or closed the document: whatever runs here ends now.
        if (got != sizeof generation)
            ::_exit(0);
        m_engines->interruptAll(generation);
    }
}

int ScriptHost::exec() {
    std::thread(&ScriptHost::watchInterrupts, this).detach();
    QSocketNotifier notifier(m_socket, QSocketNotifier::Read);
    connect(&notifier, &QSocketNotifier::activated, this, [this] {
        readAvailable(false);
        serveQueued();
        watchForNext();
    });
    return QCoreApplication::exec();
}

void ScriptHost::readAvailable(bool wait) {
    char buffer[1 << 16];
    for (;;) {
        const ssize_t got = ::recv(m_socket, buffer, sizeof buffer, wait ? 0 : MSG_DONTWAIT);
        if (got < 0 && errno == EINTR)
            continue;
        if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
            break;
        if (got <= 0)
            ::_exit(0); // the application is gone
        m_frames.append(buffer, got);
        if (wait || got < qsizetype(sizeof buffer))
            break;
    }
    while (std::optional<QByteArray> message = m_frames.next())
        m_queued.push_back(std::move(*message));
    if (m_frames.tooLong())
        ::_exit(1);
}

void ScriptHost::serveQueued() {
    if (m_serving)
        return;
    m_serving = true;
    while (!m_queued.empty()) {
        const QByteArray message = std::move(m_queued.front());
        m_queued.pop_front();
        serve(message);
    }
    m_serving = false;
}

// Between the blocks of a snippet the application's next run is a few
// microseconds away. Going back to sleep would cost this process a sleep and
// a wake-up, which on virtual machines cost more than the block itself, so
// for a moment it watches the socket instead, while the application says it
// waits on another core (sleepNext says it no longer does).
void ScriptHost::watchForNext() {
    const auto watching = [this] { return (m_settings.flags & ScriptWire::watchForNext) != 0; };
    using Clock = std::chrono::steady_clock;
    constexpr auto moment = std::chrono::milliseconds(1);
    auto until = Clock::now() + moment;
    while (watching()) {
        // What a block left queued runs before the next, as the event loop
        // would run it: fetch answers, the end of a block's storage read.
        QCoreApplication::sendPostedEvents();
        readAvailable(false);
        if (!m_queued.empty()) {
            serveQueued();
            until = Clock::now() + moment;
        } else if (Clock::now() >= until) {
            // Nothing came: the blocks have ended, and what comes next (a
            // stop, a reply) is not watched for.
            m_settings.flags = quint8(m_settings.flags & ~ScriptWire::watchForNext);
        }
    }
}

void ScriptHost::serve(const QByteArray& message) {
    const Type type = Type(quint8(message.at(0)));
    ScriptWire::Reader fields(message.mid(1));
    switch (type) {
    case Type::run: {
        quint64 turn = 0;
        QString program;
        fields >> turn >> m_settings.flags >> m_settings.fetchBodyLimit >> m_settings.fetchTimeoutMilliseconds >> program;
        evaluate(program, turn);
        break;
    }
    case Type::reset: {
        quint64 generation = 0;
        fields >> generation;
        setUpJavascriptContext();
        m_engines->resumeAll(generation);
        ScriptWire::Writer done(Type::resetDone);
        done << generation;
        send(done);
        break;
    }
    case Type::stopTransfers:
        stopTransfers();
        break;
    case Type::sleepNext:
        // The application now sleeps on this process's core: watching would keep it off.
        m_settings.flags = quint8(m_settings.flags & ~ScriptWire::watchForNext);
        break;
    case Type::reply: {
        quint64 id = 0;
        bool ok = false;
        QString text;
        fields >> id >> ok >> text;
        auto it = m_answers.find(id);
        if (it == m_answers.end())
            break;
        Answer answer = std::move(it->second);
        m_answers.erase(it);
        answer(ok, text);
        break;
    }
    default:
        ::_exit(1); // not from the application
    }
}

void ScriptHost::send(ScriptWire::Writer& message) {
    const QByteArray bytes = message.finish();
    std::lock_guard lock(m_writing);
    if (!ScriptWire::writeAll(m_socket, bytes))
        ::_exit(0);
}

std::pair<bool, QString> ScriptHost::call(quint64 id, ScriptWire::Writer& message) {
    send(message);
    // Messages that come meanwhile wait behind those already waiting.
    const size_t before = m_queued.size();
    for (;;) {
        for (auto it = m_queued.begin() + qsizetype(before); it != m_queued.end(); ++it) {
            if (Type(quint8(it->at(0))) != Type::reply)
                continue;
            ScriptWire::Reader fields(it->mid(1));
            quint64 replyId = 0;
            bool ok = false;
            QString text;
            fields >> replyId >> ok >> text;
            if (replyId != id)
                continue;
            m_queued.erase(it);
            if (!m_queued.empty())
                QMetaObject::invokeMethod(this, &ScriptHost::serveQueued, Qt::QueuedConnection);
            return {ok, text};
        }
        readAvailable(true);
    }
}

void ScriptHost::request(quint64 id, ScriptWire::Writer& message, Answer answer) {
    m_answers.emplace(id, std::move(answer));
    send(message);
}

void ScriptHost::setUpJavascriptContext() {
    // What the replaced context still has under way was its stopped run's:
    // it ends, and nothing of it runs again.
    if (m_current)
        m_current->retire();
    m_current.reset();
}

void ScriptHost::stopTransfers() {
    if (m_current)
        m_current->stopTransfers();
}

void ScriptHost::evaluate(const QString& program, quint64 turn) {
    const auto fail = [&](bool stopped, const QString& message) {
        ScriptWire::Writer failed(Type::failed);
        failed << turn << stopped << ScriptWire::cutText(message);
        send(failed);
    };
    // Stopped while it waited for its turn: its script must not run.
    if (m_engines->stopPending())
        return fail(true, QString());
    if (!m_current)
        m_current = JavascriptContext::create(*this, m_settings.flags & ScriptWire::hasDocument);
    auto context = m_current; // the script may outlive a reset it triggers
    const QJSValue result = context->evaluate(program, turn);
    if (context->engine().isInterrupted())
        return fail(true, QString());
    if (!result.isError())
        return;
    // The engine's own refusal at the memory bound (a typed array it could
    // not allocate) is told as what it is.
    rlimit bound{};
    const bool outOfMemory = result.errorType() == QJSValue::RangeError &&
                             result.toString().endsWith(QLatin1String(": out of memory")) &&
                             ::getrlimit(RLIMIT_DATA, &bound) == 0 && bound.rlim_cur != RLIM_INFINITY;
    const QString message = outOfMemory ? ScriptProcess::usedTooMuchMemory(quint64(bound.rlim_cur))
                                        : QStringLiteral("%1 (line %2)")
                                              .arg(result.toString())
                                              .arg(result.property(QStringLiteral("lineNumber")).toInt());
    Logger(QStringLiteral("JavascriptVM")).error(message, {{QStringLiteral("showInConsole"), QStringLiteral("true")}});
    fail(false, message);
}

QNetworkReply* ScriptHost::get(const QNetworkRequest& request) {
    if (!m_network)
        m_network = new QNetworkAccessManager(this);
    if (!m_networkStarted) {
        // Its first request makes its transfer thread, which would inherit
        // the one core the application may hold this thread on.
        m_networkStarted = true;
        cpu_set_t held;
        const bool own = ::sched_getaffinity(0, sizeof held, &held) == 0;
        ::sched_setaffinity(0, sizeof m_cores, &m_cores);
        QNetworkReply* reply = m_network->get(request);
        if (own)
            ::sched_setaffinity(0, sizeof held, &held);
        return reply;
    }
    return m_network->get(request);
}

} // namespace quillmarsh
