// Run → stop → reload cycles on one pipeline's folder, as a person does who
// starts a generation, stops it while a network runs and opens the document
// again (the pipeline is loaded anew from the same files each time):
//   left_calls_memory FOLDER [CYCLES [STOP_MS]]
// Each generation is stopped STOP_MS after it starts (default 500). Prints
// the resident memory after the first and the last cycle, the peak, the most
// network calls running at once (sampled every 10 ms until the stop), and how
// long the calls left ran on after the last cycle.
#include "ProcessMemory.h"
#include "core/CallsInFlight.h"
#include "core/Continuation.h"
#include "core/EvaluationError.h"
#include "vision/DiffusionPipeline.h"

#include <QGuiApplication>
#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <thread>

using namespace quillmarsh;
using namespace quillmarsh::bench;

namespace {

using Clock = std::chrono::steady_clock;

// Cancels a generation's token once `after` has passed since it started,
// sampling the calls running meanwhile into `most`; ends early as it goes.
class Stopper {
public:
    Stopper(Clock::duration after, int& most) : m_thread([this, deadline = Clock::now() + after, &most] {
        std::unique_lock lock(m_mutex);
        while (!m_finished && Clock::now() < deadline) {
            most = std::max(most, CallsInFlight::instance().running());
            m_changed.wait_for(lock, std::chrono::milliseconds(10));
        }
        if (!m_finished)
            m_stop.cancel();
    }) {}
    ~Stopper() {
        {
            std::lock_guard lock(m_mutex);
            m_finished = true;
        }
        m_changed.notify_all();
        m_thread.join();
    }
    const CancellationToken* token() const { return &m_stop; }

private:
    CancellationToken m_stop;
    std::mutex m_mutex;
    std::condition_variable m_changed;
    bool m_finished = false;
    std::thread m_thread; // last: it uses the members above
};

} // namespace

int main(int argc, char** argv) {
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    QGuiApplication app(argc, argv);
    if (argc < 2 || argc > 4) {
        std::fprintf(stderr, "usage: left_calls_memory FOLDER [CYCLES [STOP_MS]]\n");
        return 2;
    }
    const QString folder = QString::fromLocal8Bit(argv[1]);
    const int cycles = argc > 2 ? std::atoi(argv[2]) : 20;
    const auto stopAfter = std::chrono::milliseconds(argc > 3 ? std::atoi(argv[3]) : 500);
    const auto mib = [](quint64 bytes) { return double(bytes) / (1024.0 * 1024.0); };
    PipelineConfiguration configuration;
    configuration.prompt = QStringLiteral("a cat");
    configuration.stepCount = 2;
    configuration.disableSafety = true;
    int most = 0, waited = 0;
    const quint64 before = statusBytes("VmRSS:");
    for (int cycle = 1; cycle <= cycles; ++cycle) {
        try {
            auto pipeline = DiffusionPipeline::load(folder, true, false);
            const Stopper stopper(stopAfter, most);
            pipeline->generateImages(
                configuration, [](const PipelineProgress&) { return true; }, stopper.token(),
                [&](bool waiting) { waited += waiting ? 1 : 0; });
            std::printf("cycle %d: the generation ended before its stop\n", cycle);
        } catch (const EvaluationError& error) {
            if (error.errorCase() != EvaluationError::Case::userCancel) {
                std::fprintf(stderr, "cycle %d: %s\n", cycle, qPrintable(error.fullDescription()));
                return 1;
            }
        }
        if (cycle == 1 || cycle == cycles)
            std::printf("after cycle %d: resident %.1f MiB (%.1f MiB before the first), calls running %d\n", cycle,
                        mib(statusBytes("VmRSS:")), mib(before), CallsInFlight::instance().running());
    }
    const auto last = Clock::now();
    CallsInFlight::instance().joinAll();
    std::printf("peak %.1f MiB; at most %d calls at once; %d waits; the calls left ended %.1f s after the last cycle\n",
                mib(statusBytes("VmHWM:")), most, waited,
                std::chrono::duration<double>(Clock::now() - last).count());
    return 0;
}
