#include "script/ScriptFaults.h"

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <mutex>
#include <pthread.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <thread>
#include <unistd.h>

namespace quillmarsh {

namespace {

constexpr size_t signalStackSize = 256 * 1024;

// Owns what a watched thread was given; gives back the signal stack when
// the thread ends (a parked thread never does).
struct ThreadWatch {
    std::shared_ptr<ScriptFaults::Watch> watch;
    void* signalStack = nullptr;
    ~ThreadWatch();
};
thread_local ThreadWatch t_owner;
// A plain pointer with no initialiser: readable in a signal handler.
thread_local ScriptFaults::Watch* t_watch = nullptr;

ThreadWatch::~ThreadWatch() {
    t_watch = nullptr;
    if (!signalStack)
        return;
    stack_t off{};
    off.ss_flags = SS_DISABLE;
    sigaltstack(&off, nullptr);
    munmap(signalStack, signalStackSize);
}

constexpr int handledSignals[] = {SIGSEGV, SIGBUS};
struct sigaction previousActions[2];
int faultPipe[2] = {-1, -1};
std::once_flag installed;
// Lock-free, so the handler may count.
std::atomic<int> faultCount{0};
static_assert(std::atomic<int>::is_always_lock_free);

void parkForever() {
    sigset_t all;
    sigfillset(&all);
    pthread_sigmask(SIG_SETMASK, &all, nullptr);
    for (;;)
        sigsuspend(&all);
}

constexpr char parkedLine[] = "quillmarsh: the script engine faulted on a script thread; the thread is parked for good "
                               "and its run fails\n";

void onSignal(int signal, siginfo_t* info, void* context) {
    ScriptFaults::Watch* watch = t_watch;
    // Only a fault of the thread's own access; one sent by kill or raise
    // (si_code <= 0) means what it means elsewhere.
    const bool ownAccess = info && info->si_code > 0;
    if (watch && ownAccess && !watch->faulted.exchange(true)) {
        faultCount.fetch_add(1);
        const int saved = errno;
        // Told apart from live script threads in a listing of the process;
        // named before the fault is reported, so whoever hears of it sees it.
        prctl(PR_SET_NAME, "ScriptFaulted", 0, 0, 0);
        [[maybe_unused]] const ssize_t told = write(STDERR_FILENO, parkedLine, sizeof parkedLine - 1);
        ssize_t written;
        do
            written = write(faultPipe[1], &watch, sizeof watch);
        while (written < 0 && errno == EINTR);
        errno = saved;
        parkForever();
    }
    const int index = signal == SIGSEGV ? 0 : 1;
    const struct sigaction& previous = previousActions[index];
    if ((previous.sa_flags & SA_SIGINFO) && previous.sa_sigaction) {
        previous.sa_sigaction(signal, info, context);
        return;
    }
    if (previous.sa_handler != SIG_DFL && previous.sa_handler != SIG_IGN) {
        previous.sa_handler(signal);
        return;
    }
    // Back to the default action: the faulting access runs again and ends the
    // process; a sent signal is sent again, delivered once this returns.
    sigaction(signal, &previous, nullptr);
    if (!ownAccess)
        raise(signal);
}

// Tells each faulted thread's watch, off the signal handler.
void reportFaults() {
    pthread_setname_np(pthread_self(), "ScriptFaults");
    for (;;) {
        ScriptFaults::Watch* watch = nullptr;
        const ssize_t got = read(faultPipe[0], &watch, sizeof watch);
        if (got < 0 && errno == EINTR)
            continue;
        if (got != sizeof watch)
            return;
        // The parked thread keeps its watch alive for good.
        if (watch->onFault)
            watch->onFault(*watch);
    }
}

void install() {
    if (pipe2(faultPipe, O_CLOEXEC) != 0)
        return;
    for (int i = 0; i < 2; ++i) {
        struct sigaction action {};
        action.sa_sigaction = onSignal;
        action.sa_flags = SA_SIGINFO | SA_ONSTACK;
        sigemptyset(&action.sa_mask);
        sigaction(handledSignals[i], &action, &previousActions[i]);
    }
    std::thread(reportFaults).detach();
}

} // namespace

void ScriptFaults::prepare() {
    std::call_once(installed, install);
}

int ScriptFaults::faults() {
    return faultCount.load();
}

void ScriptFaults::watchCurrentThread(std::shared_ptr<Watch> watch) {
    prepare();
    if (faultPipe[1] < 0)
        return;
    // A stack overflow leaves no room on the thread's own stack for the handler.
    void* stack = mmap(nullptr, signalStackSize, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (stack == MAP_FAILED)
        return;
    stack_t alternate{};
    alternate.ss_sp = stack;
    alternate.ss_size = signalStackSize;
    if (sigaltstack(&alternate, nullptr) != 0) {
        munmap(stack, signalStackSize);
        return;
    }
    t_owner.signalStack = stack;
    t_owner.watch = std::move(watch);
    t_watch = t_owner.watch.get();
}

} // namespace quillmarsh
