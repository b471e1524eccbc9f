// Reads one ONNX graph the way the engine will, in a process of its own, so
// that a graph the importer cannot survive ends this process and not the one
// that asked. The caller gives the address-space limit, set here before the
// graph is touched, and keeps the time limit.
//
// Usage: quillmarsh-model-reader [--address-space BYTES] FILE|- [SHAPE...]
// "-" reads the graph from standard input (a pipe or a file): the bytes the
// caller will import. The importer reads it as it reads a file, block by
// block, so no second copy of the graph is held: a graph passes here as it
// would from its path.
// Each SHAPE is one input's sides, d0,d1,..., in the order of the graph's
// inputs; with them the layers' shapes are also worked out as the engine's
// own estimate (LayerBuffers) does before a run. Prints one line and exits 0:
//   ok
//   refused <the importer's reason>
//   memory <what could not be had>
// A reason is cut and cleaned as ReaderText says, to ModelReader::reasonBytes.
// The reader's own crash (a fault, or its own abort) adds the line
//   crash <signal number>
// before it ends by that signal; a signal sent from outside adds nothing.
// Any other end (a signal, another exit status) is the caller's to read.

#include "core/EvaluationError.h"
#include "vision/LayerBuffers.h"
#include "vision/ModelReader.h"
#include "vision/ReaderText.h"

#include <QRegularExpression>
#include <csignal>
#include <cstdio>
#include <climits>
#include <cstdlib>
#include <fcntl.h>
#include <new>
#include <opencv2/core/utils/logger.hpp>
#include <opencv2/dnn.hpp>
#include <string>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <unistd.h>
#include <vector>

namespace {

constexpr int usageStatus = 2;

// Standard input as a path the importer can open.
const std::string standardInput = "/proc/self/fd/0";

void say(const std::string& line) {
    std::string text = line;
    // The importer names the file it could not parse.
    for (size_t at; (at = text.find(standardInput)) != std::string::npos;)
        text.replace(at, standardInput.size(), "standard input");
    // One bounded line (the caller reads the first).
    const QByteArray said =
        quillmarsh::ReaderText::cleaned(text, quillmarsh::ModelReader::reasonBytes).toUtf8() + '\n';
    (void)!::write(STDOUT_FILENO, said.data(), size_t(said.size()));
}

// The reader's own crash: a fault the kernel raised, or a signal this process
// sent itself (abort()). Another process cannot pass for either: kill()
// carries its own si_pid, and the kernel refuses a fault's or a thread
// kill's si_code from sigqueue() to another process.
bool ownCrash(const siginfo_t* info) {
    return info->si_code > 0 || ((info->si_code == SI_USER || info->si_code == SI_TKILL) && info->si_pid == ::getpid());
}

// Async-signal-safe: says so when the crash is the reader's own, then ends
// the process by the same signal (the handler was reset on entry; the
// signal raised again waits until this returns).
void crashed(int signal, siginfo_t* info, void*) {
    if (ownCrash(info)) {
        char line[] = "\ncrash 00\n";
        line[7] = char('0' + signal / 10 % 10);
        line[8] = char('0' + signal % 10);
        (void)!::write(STDOUT_FILENO, line, sizeof line - 1);
    }
    ::raise(signal);
}

// Catches the signals a crash ends the reader with, on a stack of its own so
// that a stack overflow is told too.
void tellOwnCrashes() {
    static char stack[64 * 1024];
    const stack_t alternate{stack, 0, sizeof stack};
    ::sigaltstack(&alternate, nullptr);
    struct sigaction action {};
    action.sa_sigaction = crashed;
    action.sa_flags = SA_SIGINFO | SA_RESETHAND | SA_ONSTACK;
    sigemptyset(&action.sa_mask);
    for (const int signal : {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT})
        ::sigaction(signal, &action, nullptr);
}

// Past the address-space limit operator new fails; what comes after a
// failed allocation is not to be trusted, so the verdict is given here.
void outOfMemory() {
    say("memory an allocation failed");
    std::_Exit(0);
}

} // namespace

int main(int argc, char** argv) {
    // The reader does not outlive the thread that waits for it.
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    tellOwnCrashes();
    const char* const program = argv[0];
    if (argc >= 3 && std::string(argv[1]) == "--address-space") {
        char* end = nullptr;
        const unsigned long long bytes = std::strtoull(argv[2], &end, 10);
        const rlimit limit{rlim_t(bytes), rlim_t(bytes)};
        if (end == argv[2] || *end != 0 || ::setrlimit(RLIMIT_AS, &limit) != 0) {
            std::fprintf(stderr, "%s: cannot limit the address space to %s\n", program, argv[2]);
            return usageStatus;
        }
        argc -= 2;
        argv += 2;
    }
    if (argc < 2) {
        std::fprintf(stderr, "usage: %s [--address-space BYTES] FILE|- [SHAPE...]\n", program);
        return usageStatus;
    }
    std::vector<cv::dnn::MatShape> shapes;
    for (int i = 2; i < argc; ++i) {
        cv::dnn::MatShape shape;
        for (const char* side = argv[i];; ++side) {
            char* end = nullptr;
            const long value = std::strtol(side, &end, 10);
            if (end == side || value < 0 || value > INT_MAX || (*end != ',' && *end != 0)) {
                std::fprintf(stderr, "%s: not a shape: %s\n", program, argv[i]);
                return usageStatus;
            }
            shape.push_back(int(value));
            side = end;
            if (*side == 0)
                break;
        }
        shapes.push_back(shape);
    }
    std::set_new_handler(outOfMemory);
    cv::utils::logging::setLogLevel(cv::utils::logging::LOG_LEVEL_ERROR);
    try {
        std::string path = argv[1];
        if (path == "-") {
            // A reader that cannot open its input reached no verdict on the graph.
            const int input = ::open(standardInput.c_str(), O_RDONLY | O_CLOEXEC);
            if (input < 0) {
                std::perror("quillmarsh-model-reader: standard input");
                return usageStatus;
            }
            ::close(input);
            path = standardInput;
        }
        cv::dnn::Net net = cv::dnn::readNetFromONNX(path);
        if (net.empty()) {
            say("refused the graph has no layers");
            return 0;
        }
        if (!shapes.empty()) {
            try {
                quillmarsh::LayerBuffers::estimate(net, shapes, {}, QStringLiteral("input"));
            } catch (const quillmarsh::EvaluationError& e) {
                QString reason = e.message();
                reason.remove(QRegularExpression(QStringLiteral("^cannot run model: ")));
                say("refused " + reason.toStdString());
                return 0;
            }
        }
    } catch (const cv::Exception& e) {
        // The importer passes an allocation's failure on inside an error of its own.
        const bool memory = e.code == cv::Error::StsNoMem || e.msg.find("(-4:Insufficient memory)") != std::string::npos;
        say(std::string(memory ? "memory " : "refused ") + e.msg);
        return 0;
    } catch (const std::bad_alloc&) {
        outOfMemory();
    } catch (const std::exception& e) {
        say(std::string("refused ") + e.what());
        return 0;
    }
    say("ok");
    return 0;
}
