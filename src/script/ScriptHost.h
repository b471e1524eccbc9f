#pragma once

#include "script/ScriptWire.h"

#include <QObject>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <sched.h>
#include <set>

class QJSEngine;
class QNetworkAccessManager;
class QNetworkReply;
class QNetworkRequest;

namespace quillmarsh {

class JavascriptContext;

// The engines of all live script contexts, so that an interrupt also stops a
// script still running in a context that a reset replaced. Interrupts and
// resets carry the application's stop generation: an interrupt that comes
// after the reset of its stop (they travel apart) stops nothing.
class ScriptEngines {
public:
    void add(QJSEngine* engine);
    void remove(QJSEngine* engine);
    // Any thread.
    void interruptAll(quint64 generation);
    // Only while no script runs: lets every engine run again.
    void resumeAll(quint64 generation);
    // A stop has come whose reset has not: a script given now must not run.
    bool stopPending() const;

private:
    mutable std::mutex m_mutex;
    std::set<QJSEngine*> m_engines;
    quint64 m_interrupted = 0;
    quint64 m_reset = 0;
};

// What the run being served may use, as the application said when it started.
struct ScriptRunSettings {
    quint8 flags = 0; // ScriptWire::RunFlag
    qint64 fetchBodyLimit = 0;
    int fetchTimeoutMilliseconds = 0;
};

// The script process's side: runs on its main thread, owns the current
// script context and the network manager of fetch, and talks to the
// application over `socket`; stops come on `interrupts`, read by a thread
// of their own so that they reach a script that keeps this thread busy.
// Whatever the application's end of either closes, the process ends.
class ScriptHost : public QObject {
    Q_OBJECT
public:
    using Answer = std::function<void(bool ok, const QString& text)>;

    ScriptHost(int socket, int interrupts);
    ~ScriptHost() override;

    // Serves the application until it goes; the process's exit status.
    int exec();

    const std::shared_ptr<ScriptEngines>& engines() const { return m_engines; }
    const ScriptRunSettings& settings() const { return m_settings; }

    // Runs the program in the current context for the run of `turn`. A
    // syntax error, a stop, or a top-level throw of an Error (a TypeError,
    // RangeError, ... included) fails the run at once. A top-level throw of
    // anything else (a string, a number, null, a plain object) is not
    // reported: the run waits for done until it is stopped.
    void evaluate(const QString& program, quint64 turn);
    // Drops the current context; the next run gets a fresh one.
    void setUpJavascriptContext();
    // Ends the transfers of the current context: its run was stopped.
    void stopTransfers();

    // Starts a GET on the manager of fetch.
    QNetworkReply* get(const QNetworkRequest& request);

    // A number for a request of `message`'s kind.
    quint64 nextId() { return ++m_lastId; }
    // Tells the application; any thread.
    void send(ScriptWire::Writer& message);
    // Asks the application and waits for its reply; other messages that come
    // meanwhile are served afterwards, in order.
    std::pair<bool, QString> call(quint64 id, ScriptWire::Writer& message);
    // Asks the application; `answer` gets its reply later on this thread.
    void request(quint64 id, ScriptWire::Writer& message, Answer answer);

private:
    void readAvailable(bool wait);
    void serveQueued();
    void watchForNext();
    void serve(const QByteArray& message);
    void watchInterrupts();

    int m_socket;
    int m_interrupts;
    std::mutex m_writing;
    ScriptWire::Frames m_frames;
    std::deque<QByteArray> m_queued;
    bool m_serving = false;
    std::shared_ptr<ScriptEngines> m_engines = std::make_shared<ScriptEngines>();
    std::shared_ptr<JavascriptContext> m_current;
    QNetworkAccessManager* m_network = nullptr;
    bool m_networkStarted = false;
    // The cores this process was started on, before the application held it on one.
    cpu_set_t m_cores;
    std::map<quint64, Answer> m_answers;
    quint64 m_lastId = 0;
    ScriptRunSettings m_settings;
};

} // namespace quillmarsh
