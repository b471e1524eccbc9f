// The application's side of bench/script_bridge_vs_sqlite.sh, one process per
// measurement:
//   script_bridge_client get N     one script reads keys k0 .. kN-1 of the
//                                  snippet "bench" through getLocalStorage
//   script_bridge_client blocks N  a snippet of N JavaScript blocks, each
//                                  calling done, run through the Evaluator
//   script_bridge_client text N    one script calling done with a string of
//                                  N Mi characters
// The cache folder comes from XDG_CACHE_HOME (application name "quillmarsh-bench").
#include "JavascriptSnippet.h"
#include "core/Evaluator.h"
#include "script/JavascriptEvaluator.h"

#include <QCoreApplication>
#include <cstdio>

using namespace quillmarsh;

namespace {

QString readingScript(int count) {
    return QStringLiteral(R"(
        var failures = 0;
        function check(e, v) { if (e || v === undefined) ++failures; }
        NativeCommunication.setUpLocalStorage(function(e) { if (e) throw e; });
        for (var i = 0; i < %1; ++i) NativeCommunication.getLocalStorage("k" + i, check);
        NativeCommunication.done([String(failures)]);)")
        .arg(count);
}

} // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    QCoreApplication::setApplicationName(QStringLiteral("quillmarsh-bench"));
    const QStringList args = app.arguments();
    if (args.size() != 3 || (args[1] != "get" && args[1] != "blocks" && args[1] != "text")) {
        std::fprintf(stderr, "usage: script_bridge_client get|blocks|text COUNT\n");
        return 2;
    }
    const int count = args[2].toInt();
    auto context = EvaluatorContext::create(QStringLiteral("bench"), nullptr, javascriptRuntimeFactory());
    try {
        if (args[1] == "get") {
            const ValueList out = context->javascriptEvaluator->evalJavascript(readingScript(count), {});
            if (out.value(0).text() != "0") {
                std::fprintf(stderr, "%s reads failed\n", qPrintable(out.value(0).text()));
                return 1;
            }
        } else if (args[1] == "text") {
            const qsizetype length = qsizetype(count) << 20;
            const ValueList out = context->javascriptEvaluator->evalJavascript(
                QStringLiteral("NativeCommunication.done(['x'.repeat(%1)]);").arg(length), {});
            if (out.size() != 1 || out[0].text().size() != length) {
                std::fprintf(stderr, "the string did not arrive whole\n");
                return 1;
            }
        } else {
            Evaluator(context).evaluate(javascriptSnippet(count));
        }
    } catch (const std::exception& e) {
        std::fprintf(stderr, "failed: %s\n", e.what());
        return 1;
    }
    return 0;
}
