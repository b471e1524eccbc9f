// Preloaded into the built application by quit_with_call.sh. Once the
// application's event loop runs, it starts a call that runs for ten minutes,
// as a network call a stopped generation left would, prints a line (standard
// output is a pipe there, so the line waits in its buffer) and closes every
// window the way a person does. Our symbols resolve against the application.
#include "core/CallsInFlight.h"

#include <QGuiApplication>
#include <QTimer>
#include <QWindow>
#include <chrono>
#include <cstdio>
#include <thread>

using namespace quillmarsh;

namespace {

void startProbe() {
    qunsetenv("LD_PRELOAD");
    QTimer::singleShot(0, qApp, [] {
        CallsInFlight::instance().start(
            QStringLiteral("probe"), [] { std::this_thread::sleep_for(std::chrono::minutes(10)); }, [] {});
        std::printf("probe: closing the windows with a call running\n");
        const QWindowList windows = QGuiApplication::topLevelWindows();
        for (QWindow* window : windows)
            window->close();
    });
}

} // namespace

Q_COREAPP_STARTUP_FUNCTION(startProbe)
