/*
 * Runs a script block, a print block and a download block through Evaluator on a worker thread
 * while the test thread pumps events, as the script and the folder request need. It then checks
 * the file written, the console lines, the emptied variable pool and the order of tree paths.
 */
#include "../ScriptTestSupport.h"
#include "support/LogCapture.h"

#include "core/Evaluator.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <gtest/gtest.h>
#include <mutex>

using namespace quillmarsh;
using namespace quillmarsh::test;

namespace {

// Builds a fresh annotation of the given type; the script's second return slot gives the id that
// the name answer is bound to.
TypeAnnotion slotOf(DataType type) { return TypeAnnotion(type); }

// A real script, a print block listing every variable and a download block,
// run the way the document runs a snippet: on a worker thread, with the
// GUI thread free to serve the script and the folder request.
TEST(SnippetRun, ScriptThenPrintThenDownloadRunEndToEnd) {
    LogCapture capture;
    QTemporaryDir folder;
    ASSERT_TRUE(folder.isValid());

    Program program;
    Expression script;
    script.type = ASTType::evalJavascriptCoreFunctionCallExpression;
    script.returnType = {slotOf(DataType::string), slotOf(DataType::number)};
    // Binds answer to the number slot, so the print block later reports it as variable answer with
    // value 42.
    script.declarings.insert(QStringLiteral("answer"), script.returnType[1].id);
    script.code = QByteArray(R"JS(
        NativeLogger.log(["script", "started"]);
        NativeCommunication.done(["hello", 42], function (error) {});
    )JS");
    Expression print;
    print.type = ASTType::printFunctionCallExpression;
    print.params = {slotOf(DataType::string)};
    print.returnType = {slotOf(DataType::string)};
    // Printing all lists the declared variables as well as the output; the console check for
    // variable answer depends on it.
    print.printOptions = PrintOptions::all;
    Expression download;
    download.type = ASTType::evalDownloadOutputFunctionCallExpression;
    download.params = {slotOf(DataType::string)};
    download.returnType = {slotOf(DataType::string)};
    download.fileNamePrefix = QStringLiteral("greeting");
    program.statements = {script, print, download};

    auto context = makeScriptContext();
    std::atomic<int> folderRequests{0};
    // Counted so the single download block can be shown to ask for the folder exactly once.
    context->getDownloadOutputURL = [&] {
        ++folderRequests;
        return QUrl::fromLocalFile(folder.path());
    };
    Evaluator evaluator(context);
    std::mutex pathsMutex;
    QList<QStringList> paths;
    // Only the new path is kept: entering each statement and returning to the program, then
    // leaving it with an empty path.
    evaluator.setTreePathChangeHandler([&](const QStringList&, const QStringList& now) {
        std::lock_guard lock(pathsMutex);
        paths << now;
    });

    std::atomic<bool> finished{false};
    std::exception_ptr failure;
    ValueList result{Value("not run")};
    std::thread worker([&] {
        try {
            result = evaluator.evaluate(program);
        } catch (...) {
            failure = std::current_exception();
        }
        finished = true;
    });
    const bool ended = pumpUntil([&] { return finished.load(); }, 20000);
    // Without this a stuck script would keep the worker in evaluate and join would never return.
    if (!ended)
        evaluator.context()->javascriptEvaluator->cancelPending(EvaluationError::userCancel("test timed out"));
    // Joined before any assertion returns, because the worker writes to result, failure and
    // finished, which live in this test's frame.
    worker.join();
    ASSERT_TRUE(ended);
    ASSERT_FALSE(failure) << toEvaluationError(failure).fullDescription().toStdString();

    EXPECT_TRUE(result.isEmpty());
    EXPECT_TRUE(context->variablePool.isEmpty()) << "a successful run empties the pool";
    EXPECT_EQ(folderRequests.load(), 1);
    QFile written(QDir(folder.path()).filePath(QStringLiteral("greeting.txt")));
    ASSERT_TRUE(written.open(QIODevice::ReadOnly));
    EXPECT_EQ(written.readAll(), QByteArray("hello"));

    QStringList console;
    // Only records tagged showInConsole "true" count, each formatted as label, colon, message.
    for (const auto& record : capture.records())
        if (record.metadata.value(QStringLiteral("showInConsole")) == QStringLiteral("true"))
            console << record.label + QStringLiteral(": ") + record.message;
    EXPECT_TRUE(console.contains(QStringLiteral("JavascriptVM: script started"))) << console.join('\n').toStdString();
    EXPECT_TRUE(console.contains(QStringLiteral("Evaluator: print: output: [\"hello\"]"))) << console.join('\n').toStdString();
    EXPECT_TRUE(console.contains(QStringLiteral("Evaluator: print: variable answer: , type: number, value: 42")))
        << console.join('\n').toStdString();

    const QString id = program.id;
    std::lock_guard lock(pathsMutex);
    const QList<QStringList> expected{{id},
                                      {id, script.id}, {id},
                                      {id, print.id}, {id},
                                      {id, download.id}, {id},
                                      {}};
    EXPECT_EQ(paths, expected);
}

} // namespace
