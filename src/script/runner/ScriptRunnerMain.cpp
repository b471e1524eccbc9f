// The script process of one document (ScriptProcess): its engine runs here,
// so that a fault of the engine ends this process, not the application.
// The application hands it a socket for messages as descriptor 3 and one for
// stops as descriptor 4, and its memory bound as "--memory BYTES".
#include "core/FileDescriptor.h"
#include "script/ScriptHost.h"
#include "script/ScriptWire.h"

#include <QCoreApplication>

#include <csignal>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <fcntl.h>
#include <new>
#include <sys/resource.h>
#include <unistd.h>

namespace {

rlim_t memoryBound = RLIM_INFINITY;

[[noreturn]] void outOfMemory() {
    ::_exit(quillmarsh::ScriptWire::outOfMemoryStatus);
}

// Qt throws std::bad_alloc where an allocation fails; it ends the process
// through here, as nothing of the engine can go on after it.
[[noreturn]] void terminated() {
    if (const std::exception_ptr error = std::current_exception()) {
        try {
            std::rethrow_exception(error);
        } catch (const std::bad_alloc&) {
            outOfMemory();
        } catch (...) {
        }
    }
    std::abort();
}

// The data pages in use (the sixth field of /proc/self/statm), read with
// async-signal-safe calls only; 0 when unknown.
rlim_t dataBytes() {
    const int fd = ::open("/proc/self/statm", O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return 0;
    char text[256];
    const ssize_t got = ::read(fd, text, sizeof text - 1);
    ::close(fd);
    if (got <= 0)
        return 0;
    text[got] = 0;
    const char* field = text;
    for (int skip = 0; skip < 5 && field; ++skip) {
        field = std::strchr(field, ' ');
        if (field)
            ++field;
    }
    if (!field)
        return 0;
    rlim_t pages = 0;
    for (; *field >= '0' && *field <= '9'; ++field)
        pages = pages * 10 + rlim_t(*field - '0');
    return pages * rlim_t(::sysconf(_SC_PAGESIZE));
}

// The engine does not survive every failed allocation: some end in a fault.
// One within a sixteenth of the bound is the bound's doing; any other is
// the engine's own, and ends the process as the signal would.
void crashed(int signal) {
    if (memoryBound != RLIM_INFINITY && dataBytes() >= memoryBound - memoryBound / 16)
        outOfMemory();
    ::raise(signal); // the handler was reset: the default action now
}

void bindMemory(const char* bytes) {
    char* end = nullptr;
    const unsigned long long bound = std::strtoull(bytes, &end, 10);
    if (end == bytes || *end != 0 || bound == 0)
        return;
    const rlimit limit{rlim_t(bound), rlim_t(bound)};
    if (::setrlimit(RLIMIT_DATA, &limit) != 0)
        return;
    memoryBound = rlim_t(bound);
    std::set_new_handler(outOfMemory);
    std::set_terminate(terminated);
    // On a stack of its own: a stack overflow is told apart too.
    static char stack[64 * 1024];
    const stack_t alternate{stack, 0, sizeof stack};
    ::sigaltstack(&alternate, nullptr);
    struct sigaction action {};
    action.sa_handler = crashed;
    action.sa_flags = SA_RESETHAND | SA_ONSTACK;
    sigemptyset(&action.sa_mask);
    for (const int signal : {SIGSEGV, SIGBUS, SIGABRT})
        ::sigaction(signal, &action, nullptr);
}

} // namespace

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
    if (argc >= 3 && std::strcmp(argv[1], "--memory") == 0) {
        bindMemory(argv[2]);
        argv[2] = argv[0];
        argc -= 2;
        argv += 2;
    }
    // Qt's own event dispatcher: a message wakes it with less work than GLib's.
    qputenv("QT_NO_GLIB", "1");
    QCoreApplication application(argc, argv);
    quillmarsh::ScriptHost host(3, 4);
    return host.exec();
}
