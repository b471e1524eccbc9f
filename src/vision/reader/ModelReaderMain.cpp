// Reads one ONNX graph the way the engine will, in a process of its own, so
// that a graph the importer cannot survive ends this process and not the one
// that asked. The caller gives the address-space limit, set here before the
// graph is touched, and keeps the time limit.
//
// Usage: quillmarsh-model-reader [--address-space BYTES] FILE|- [WIDTHxHEIGHT]
// "-" reads the graph from standard input: the bytes the caller will import.
// With a size, the layers' shapes are also worked out for a float [1,3,H,W]
// picture of it. Prints one line and exits 0:
//   ok
//   refused <the importer's reason>
//   memory <what could not be had>
// Any other end (a signal, another exit status) is the caller's to read.

#include <csignal>
#include <cstdio>
#include <cstdlib>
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

void say(const std::string& line) {
    std::string text = line;
    // One line: the caller reads the first.
    for (char& c : text)
        if (c == '\n' || c == '\r')
            c = ' ';
    text += '\n';
    (void)!::write(STDOUT_FILENO, text.data(), text.size());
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
    if (argc < 2 || argc > 3) {
        std::fprintf(stderr, "usage: %s [--address-space BYTES] FILE|- [WIDTHxHEIGHT]\n", program);
        return usageStatus;
    }
    int width = 0, height = 0;
    if (argc == 3) {
        char end = 0;
        if (std::sscanf(argv[2], "%dx%d%c", &width, &height, &end) != 2 || width <= 0 || height <= 0) {
            std::fprintf(stderr, "%s: not a size: %s\n", program, argv[2]);
            return usageStatus;
        }
    }
    std::set_new_handler(outOfMemory);
    cv::utils::logging::setLogLevel(cv::utils::logging::LOG_LEVEL_ERROR);
    try {
        cv::dnn::Net net;
        if (std::string(argv[1]) == "-") {
            std::vector<char> bytes;
            char block[1 << 16];
            for (ssize_t got; (got = ::read(STDIN_FILENO, block, sizeof block)) != 0;) {
                if (got < 0) {
                    std::perror("quillmarsh-model-reader: standard input");
                    return usageStatus;
                }
                bytes.insert(bytes.end(), block, block + got);
            }
            net = cv::dnn::readNetFromONNX(bytes.data(), bytes.size());
        } else {
            net = cv::dnn::readNetFromONNX(argv[1]);
        }
        if (net.empty()) {
            say("refused the graph has no layers");
            return 0;
        }
        if (width > 0) {
            std::vector<int> ids;
            std::vector<std::vector<cv::dnn::MatShape>> inShapes, outShapes;
            net.getLayersShapes(cv::dnn::MatShape{1, 3, height, width}, ids, inShapes, outShapes);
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
