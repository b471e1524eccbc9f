// Edits on the program screen of a large snippet: opens a generated document
// of N blocks (default 5,000 and 20,000) until its screen is painted, then
// times single edits, undo and redo, each until the screen has repainted, and
// the resident memory the screen adds beyond the open document, and the heap
// that the undo history keeps per move.
// Usage: bench_editor_block_list [blocks...]
#include "document/ProgramViewModel.h"
#include "editor/ProgramView.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QTemporaryDir>
#include <QUndoStack>

#include <algorithm>
#include <cstdio>
#include <functional>
#include <malloc.h>
#include <vector>

using namespace quillmarsh;

namespace {

Program generate(int blocks) {
    Program p;
    p.title = QStringLiteral("Generated");
    for (int i = 0; i < blocks; ++i) {
        Expression e;
        e.type = i == 0 ? ASTType::cameraFunctionCallExpression : ASTType::printFunctionCallExpression;
        if (i > 0)
            e.params = {TypeAnnotion(DataType::any)};
        e.returnType = {TypeAnnotion(DataType::any)};
        p.statements << e;
    }
    return p;
}

long residentKb() {
    QFile status(QStringLiteral("/proc/self/status"));
    if (!status.open(QIODevice::ReadOnly))
        return 0;
    for (const QByteArray& line : status.readAll().split('\n'))
        if (line.startsWith("VmRSS:"))
            return line.mid(6).trimmed().split(' ').first().toLong();
    return 0;
}

// Runs `step`, then lets the screen handle the change and repaint.
double timed(QWidget& window, const std::function<void()>& step) {
    QElapsedTimer timer;
    timer.start();
    step();
    QCoreApplication::processEvents();
    window.repaint();
    return timer.nsecsElapsed() / 1e6;
}

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

void runFor(int blocks) {
    QTemporaryDir dir;
    const QString file = dir.filePath(QStringLiteral("large.quillmarsh"));
    {
        QFile out(file);
        if (!out.open(QIODevice::WriteOnly) || out.write(generate(blocks).toData()) < 0)
            return;
    }
    QElapsedTimer open;
    open.start();
    std::unique_ptr<ProgramViewModel> model = ProgramViewModel::open(file);
    const double documentMs = open.nsecsElapsed() / 1e6;
    const long documentKb = residentKb();
    ProgramView view(model.get(), model->undoStack());
    view.resize(1366, 768);
    view.show();
    QCoreApplication::processEvents();
    view.repaint();
    const double firstPaintMs = open.nsecsElapsed() / 1e6;
    const long screenKb = residentKb() - documentKb;

    QUndoStack* undo = model->undoStack();
    // at(): indexing the returned copy would detach it, copying the whole list inside the timed step.
    const auto statement = [&](int index) { return model->program().statements.at(index); };
    struct Case {
        const char* name;
        std::function<void(int)> step;
    };
    const std::vector<Case> cases = {
        {"move down (top)", [&](int) { model->moveDown(statement(1), undo); }},
        {"move down (middle)", [&](int) { model->moveDown(statement(blocks / 2), undo); }},
        {"undo", [&](int) { undo->undo(); }},
        {"redo", [&](int) { undo->redo(); }},
        {"rename snippet", [&](int run) { model->updateTitle(QStringLiteral("Title %1").arg(run), "title", undo); }},
        {"edit block", [&](int run) {
             Expression e = statement(2);
             e.returnType = {TypeAnnotion(run % 2 ? DataType::string : DataType::any)};
             model->updateExpression(e, "addExpresion", undo);
         }},
        {"add block", [&](int) {
             Expression e;
             e.type = ASTType::printFunctionCallExpression;
             e.params = {TypeAnnotion(DataType::any)};
             model->addExpression(e, "addExpresion", undo);
         }},
        {"delete block", [&](int) { model->removeExpression(statement(3), "addExpresion", undo); }},
    };
    std::printf("%d blocks: document open %.0f ms, first paint %.0f ms after the open started, "
                "screen memory %.2f KB per block\n",
                blocks, documentMs, firstPaintMs, double(screenKb) / blocks);
    for (const Case& c : cases) {
        std::vector<double> times;
        for (int run = 0; run < 5; ++run)
            times.push_back(timed(view, [&] { c.step(run); }));
        std::printf("  %-20s median of 5: %8.1f ms\n", c.name, median(times));
    }
    // What the undo history keeps per edit: heap in use after a series of moves.
    constexpr int kMoves = 50;
    const size_t heapBefore = mallinfo2().uordblks;
    for (int run = 0; run < kMoves; ++run)
        model->moveDown(statement(blocks / 3), undo);
    const double perMoveKb = (double(mallinfo2().uordblks) - double(heapBefore)) / kMoves / 1024;
    std::printf("  heap kept per undoable move (%d moves): %.1f KB\n", kMoves, perMoveKb);
}

} // namespace

int main(int argc, char** argv) {
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    std::vector<int> sizes;
    for (int i = 1; i < argc; ++i)
        sizes.push_back(std::atoi(argv[i]));
    if (sizes.empty())
        sizes = {5000, 20000};
    for (int blocks : sizes)
        runFor(blocks);
    return 0;
}
