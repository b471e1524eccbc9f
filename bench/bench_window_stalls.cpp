// What the log console and a script's table cost the window's thread: for
// each case, the event loop's longest stand-still (a 1 ms timer on the window's
// thread notes the widest gap between its ticks), the time until the case is
// done, and the resident memory it added and its peak.
//   console N: N log records pushed from another thread while the console is
//              open, until the last one is taken in; then a search typed into
//              it, one key every 50 ms.
//   table N:   a table of N rows of 5 cells opened until it answers.
// A case that is not done after the deadline is reported as such and dropped.
// Usage: bench_window_stalls [--deadline SECONDS] [console|table N]...
//        (default: console and table at 100, 1000 and 10000)
#include "ProcessMemory.h"
#include "app/LoggerView.h"
#include "core/ConsoleLogStore.h"
#include "script/TablePresenter.h"
#include "sheets/TableView.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QLineEdit>
#include <QTest>
#include <QTimer>

#include <cstdio>
#include <functional>
#include <malloc.h>
#include <memory>
#include <thread>

using namespace quillmarsh;
using quillmarsh::bench::resetPeak;
using quillmarsh::bench::statusBytes;

namespace {

int g_deadlineMs = 60'000;

// The widest gap between the ticks of a 1 ms timer on this thread.
class StallProbe {
public:
    StallProbe() {
        m_timer.setInterval(1);
        QObject::connect(&m_timer, &QTimer::timeout, [this] {
            const qint64 now = m_clock.nsecsElapsed();
            m_longest = std::max(m_longest, now - m_last);
            m_last = now;
        });
        m_clock.start();
        m_last = 0;
        m_timer.start();
    }
    double longestMs() const {
        // A stall still going on counts too.
        return double(std::max(m_longest, m_clock.nsecsElapsed() - m_last)) / 1e6;
    }

private:
    QTimer m_timer;
    QElapsedTimer m_clock;
    qint64 m_last = 0;
    qint64 m_longest = 0;
};

// Runs an event loop, as the application's is, until `done` holds or the
// deadline passes; false then. (An event loop, not processEvents: objects
// deleted later go only there.)
bool runUntil(const std::function<bool()>& done, int deadlineMs) {
    QElapsedTimer clock;
    clock.start();
    QEventLoop loop;
    bool held = done();
    QTimer check;
    check.setInterval(5);
    QObject::connect(&check, &QTimer::timeout, &loop, [&] {
        held = done();
        if (held || clock.elapsed() > deadlineMs)
            loop.quit();
    });
    if (!held) {
        check.start();
        loop.exec();
    }
    return held;
}

void settle(int ms) {
    QEventLoop loop;
    QTimer::singleShot(ms, &loop, &QEventLoop::quit);
    loop.exec();
}

struct Memory {
    quint64 before = statusBytes("VmRSS:");
    Memory() { resetPeak(); }
    void print() const {
        const quint64 now = statusBytes("VmRSS:");
        std::printf("  rss +%.1f MiB, peak +%.1f MiB\n", (double(now) - double(before)) / 1048576.0,
                    (double(statusBytes("VmHWM:")) - double(before)) / 1048576.0);
    }
};

void report(const char* what, int n, bool done, double stallMs, double totalMs) {
    if (done)
        std::printf("%-16s %6d: longest stand-still %9.1f ms, done in %9.1f ms\n", what, n, stallMs, totalMs);
    else
        std::printf("%-16s %6d: longest stand-still %9.1f ms, NOT done after %d ms\n", what, n, stallMs,
                    g_deadlineMs);
    std::fflush(stdout);
}

void clearStore() {
    ConsoleLogStore::shared()->clear();
    runUntil([] { return ConsoleLogStore::shared()->loggingCount() == 0; }, g_deadlineMs);
}

void consoleCase(int records) {
    clearStore();
    Memory memory;
    auto view = std::make_unique<LoggerView>(ConsoleLogStore::shared());
    view->resize(600, 700);
    view->show();
    settle(200);
    bool done = false;
    double stall = 0, total = 0;
    {
        StallProbe probe;
        QElapsedTimer clock;
        clock.start();
        std::thread script([records] {
            const LogMetadata marked{{QStringLiteral("showInConsole"), QStringLiteral("true")}};
            for (int i = 0; i < records; ++i)
                ConsoleLogStore::shared()->pushMessage(QStringLiteral("JavascriptVM"), LogLevel::info,
                                                       QStringLiteral("line %1 of the bench's script").arg(i),
                                                       marked);
        });
        done = runUntil([&] { return ConsoleLogStore::shared()->loggingCount() == records; }, g_deadlineMs);
        script.join();
        if (done)
            settle(500); // the console takes in what arrived last
        stall = probe.longestMs();
        total = clock.nsecsElapsed() / 1e6;
    }
    report("console records", records, done, stall, total);
    memory.print();
    if (done) {
        StallProbe probe;
        QElapsedTimer clock;
        clock.start();
        auto* search = view->findChild<QLineEdit*>();
        const QString typed = QStringLiteral("LINE 9");
        for (int i = 0; i < typed.size(); ++i) {
            QTimer::singleShot(50 * i, search, [search, c = typed[i]] { QTest::keyClick(search, c.toLatin1()); });
        }
        const bool typedAll = runUntil([&] { return search->text().size() == typed.size(); }, g_deadlineMs);
        settle(300);
        report("console search", records, typedAll, probe.longestMs(), clock.nsecsElapsed() / 1e6);
    }
    view.reset();
    settle(100); // what the console left queued is dropped with it
    clearStore();
    malloc_trim(0);
}

TableRecord table(int rows) {
    TableRecord t;
    t.title = QStringLiteral("Bench");
    for (int c = 0; c < 5; ++c)
        t.columns.append(TableColumnRecord{QString(), QStringLiteral("Column %1").arg(c)});
    for (int r = 0; r < rows; ++r) {
        TableRowRecord row;
        for (int c = 0; c < 5; ++c)
            row.values << QStringLiteral("cell %1 of row %2").arg(c).arg(r);
        t.rows.append(row);
    }
    return t;
}

void tableCase(int rows) {
    // The table arrives read; reading it is not the window's work measured here.
    TableRecord read = table(rows);
    Memory memory;
    std::unique_ptr<TablePresenter> presenter;
    std::unique_ptr<TableView> view;
    double stall = 0, total = 0;
    bool done = false;
    {
        StallProbe probe;
        QElapsedTimer clock;
        clock.start();
        // Opened from the event loop, as the run's request opens it.
        QTimer::singleShot(0, [&] {
            presenter = std::make_unique<TablePresenter>(std::move(read), [](auto) {});
            view = std::make_unique<TableView>(presenter.get());
            view->resize(600, 700);
            view->show();
        });
        // Answering: shown, and a turn of the event loop has painted it.
        done = runUntil([&] { return view && view->isVisible(); }, g_deadlineMs);
        if (done)
            settle(1000);
        stall = probe.longestMs();
        total = clock.nsecsElapsed() / 1e6;
    }
    report("table rows", rows, done, stall, total);
    memory.print();
    view.reset();
    presenter.reset();
    settle(100);
    malloc_trim(0);
}

} // namespace

int main(int argc, char** argv) {
    QApplication app(argc, argv);
    QList<std::pair<QString, int>> cases;
    const QStringList args = app.arguments().mid(1);
    for (int i = 0; i + 1 < args.size(); i += 2) {
        if (args[i] == QLatin1String("--deadline"))
            g_deadlineMs = args[i + 1].toInt() * 1000;
        else
            cases.append({args[i], args[i + 1].toInt()});
    }
    if (cases.isEmpty())
        for (const char* kind : {"console", "table"})
            for (int n : {100, 1000, 10000})
                cases.append({QLatin1String(kind), n});
    {
        // Fonts, styles and the first window's set-up are paid once, before any case.
        LoggerView console(ConsoleLogStore::shared());
        console.show();
        TablePresenter presenter(table(1), [](auto) {});
        TableView tableView(&presenter);
        tableView.show();
        settle(300);
    }
    std::printf("event loop stand-stills, QT_QPA_PLATFORM=%s\n", qgetenv("QT_QPA_PLATFORM").constData());
    for (const auto& [kind, n] : cases) {
        if (kind == QLatin1String("console"))
            consoleCase(n);
        else if (kind == QLatin1String("table"))
            tableCase(n);
    }
    return 0;
}
