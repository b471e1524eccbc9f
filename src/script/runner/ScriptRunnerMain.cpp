// The script process of one document (ScriptProcess): its engine runs here,
// so that a fault of the engine ends this process, not the application.
// The application hands it a socket for messages as descriptor 3 and one for
// stops as descriptor 4.
#include "core/FileDescriptor.h"
#include "script/ScriptHost.h"

#include <QCoreApplication>

#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

int main(int argc, char** argv) {
    quillmarsh::FileDescriptor::failWritesPastSizeLimit();
    // A runaway script's process is what the kernel ends when memory runs out,
    // not the application; a crash of the engine leaves no core file behind.
    if (const int adj = ::open("/proc/self/oom_score_adj", O_WRONLY | O_CLOEXEC); adj >= 0) {
        [[maybe_unused]] const ssize_t written = ::write(adj, "1000", 4);
        ::close(adj);
    }
    const rlimit noCore{0, 0};
    ::setrlimit(RLIMIT_CORE, &noCore);
    // Qt's own event dispatcher: a message wakes it with less work than GLib's.
    qputenv("QT_NO_GLIB", "1");
    QCoreApplication application(argc, argv);
    quillmarsh::ScriptHost host(3, 4);
    return host.exec();
}
