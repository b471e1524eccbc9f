// Script text as a document carries it, run as a JavaScript block through
// the script runtime: no script may end the process. A script that has not
// ended after a moment is stopped, as a person would stop it.
#include "core/EvaluationError.h"
#include "core/EvaluatorContext.h"
#include "core/Logger.h"
#include "script/JavascriptEvaluator.h"

#include <QCoreApplication>
#include <QTemporaryDir>
#include <atomic>
#include <cstdio>
#include <thread>

using namespace quillmarsh;

namespace {

// Scripts' errors and logs would drown the fuzzer's own output.
class QuietHandler : public LogHandler {
public:
    std::unique_ptr<LogHandler> clone() const override { return std::make_unique<QuietHandler>(*this); }
    void log(LogLevel, const QString&, const LogMetadata&) const override {}
};

QCoreApplication& application() {
    static int argc = 1;
    static char name[] = "fuzz_script";
    static char* argv[] = {name, nullptr};
    static QCoreApplication* app = [] {
        // Local storage goes to a folder of its own.
        static QTemporaryDir cache;
        qputenv("XDG_CACHE_HOME", cache.path().toUtf8());
        LoggingSystem::bootstrap([](const QString&) { return std::make_unique<QuietHandler>(); });
        return new QCoreApplication(argc, argv);
    }();
    return *app;
}

// One document for every input: a fault of the engine ends its script
// process and fails the run, and the next input gets a fresh process.
std::shared_ptr<EvaluatorContext> document() {
    static std::shared_ptr<EvaluatorContext> context;
    if (!context)
        context = EvaluatorContext::create(QStringLiteral("fuzz"), nullptr, javascriptRuntimeFactory());
    return context;
}

} // namespace

// The engine's heap is memory it maps itself, which LeakSanitizer does not
// scan: while an engine lives, what only that heap refers to looks lost.
extern "C" const char* __asan_default_options() {
    return "detect_leaks=0";
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    QCoreApplication& app = application();
    const std::shared_ptr<EvaluatorContext> context = document();
    const std::shared_ptr<ScriptRuntime> runtime = context->javascriptEvaluator;
    // The block ends once the text has run, unless the text ends it first.
    const QString program = QString::fromUtf8(reinterpret_cast<const char*>(data), qsizetype(size)) +
                            QStringLiteral("\n;NativeCommunication.done([]);");
    std::atomic<bool> finished{false};
    std::thread worker([&] {
        try {
            (void)runtime->evalJavascript(program, {});
        } catch (const EvaluationError&) {
        }
        finished = true;
    });
    for (int waited = 0; !finished && waited < 200; ++waited)
        app.processEvents(QEventLoop::AllEvents, 1);
    if (!finished) {
        runtime->resetJavascriptContext();
        runtime->cancelPending(EvaluationError::userCancel(QStringLiteral("user canceled")));
    }
    while (!finished)
        app.processEvents(QEventLoop::AllEvents, 1);
    worker.join();
    return 0;
}
