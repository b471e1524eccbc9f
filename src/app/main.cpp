#include "app/QuillMarshApp.h"
#include "core/CallsInFlight.h"
#include "core/FileDescriptor.h"

#include <QApplication>
#include <QSocketNotifier>
#include <csignal>
#include <sys/socket.h>
#include <unistd.h>

namespace {

// SIGTERM is told to the event loop through a socket: its handler may only write.
int terminationSocket[2] = {-1, -1};

void onTermination(int) {
    const char byte = 1;
    [[maybe_unused]] const ssize_t written = ::write(terminationSocket[1], &byte, 1);
}

// A termination ends the application as Quit does: documents are closed
// (and asked about) in order, and what they prepare is left as a stop leaves it.
void quitOnTermination(quillmarsh::QuillMarshApp& app) {
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, terminationSocket) != 0)
        return;
    auto* notifier = new QSocketNotifier(terminationSocket[0], QSocketNotifier::Read, &app);
    QObject::connect(notifier, &QSocketNotifier::activated, &app, [&app] {
        char byte;
        [[maybe_unused]] const ssize_t read = ::read(terminationSocket[0], &byte, 1);
        app.quit();
    });
    struct sigaction action {};
    action.sa_handler = onTermination;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    ::sigaction(SIGTERM, &action, nullptr);
}

} // namespace

int main(int argc, char** argv) {
    quillmarsh::FileDescriptor::failWritesPastSizeLimit();
    QApplication application(argc, argv);
    quillmarsh::QuillMarshApp::configureApplication();
    int status = 0;
    {
        quillmarsh::QuillMarshApp app;
        quillmarsh::QuillMarshApp::installServices();
        quitOnTermination(app);
        app.start(application.arguments().mid(1));
        status = application.exec();
        // A termination from here on ends the process as the signal would.
        std::signal(SIGTERM, SIG_DFL);
    }
    // Every document is closed and saved by now (their windows went as the
    // event loop ended). A network call a stopped generation left cannot be
    // interrupted: the process ends without waiting for it.
    quillmarsh::CallsInFlight::endProcessIfRunning(status);
    return status;
}
