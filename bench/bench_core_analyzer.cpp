// The static analyzer on 10,000 and 100,000 blocks; the ratio of the two
// times shows whether the analysis grows linearly (about 10).
#include "core/StaticAnalyzer.h"

#include <QElapsedTimer>

#include <algorithm>
#include <cstdio>

using namespace quillmarsh;

namespace {

// A passing snippet: each block declares two fresh names and passes its other
// outputs on to the next block's inputs; every tenth block is a model block.
Program generate(int count) {
    Program p;
    for (int i = 0; i < count; ++i) {
        Expression e;
        e.type = i % 10 == 5 ? ASTType::evalCoreMLFunctionCallExpression : ASTType::evalJavascriptCoreFunctionCallExpression;
        if (i > 0)
            e.params = {TypeAnnotion(DataType::array, {TypeAnnotion(DataType::image)}), TypeAnnotion(DataType::string)};
        e.returnType = {TypeAnnotion(DataType::array, {TypeAnnotion(DataType::image)}), TypeAnnotion(DataType::number),
                        TypeAnnotion(DataType::image), TypeAnnotion(DataType::image)};
        e = e.declare(QStringLiteral("a%1").arg(i), e.returnType[2].id).declare(QStringLiteral("b%1").arg(i), e.returnType[3].id);
        if (e.type == ASTType::evalCoreMLFunctionCallExpression) {
            e.url = QStringLiteral("https://models.example/pipelines/model-%1.zip").arg(i);
            e.modelType = ModelType::imageClassification;
        }
        p.statements << e;
    }
    return p;
}

double bestMs(const Program& p, int runs) {
    double best = 1e300;
    for (int run = 0; run < runs; ++run) {
        QElapsedTimer timer;
        timer.start();
        const auto result = StaticAnalyzer::analyze(p);
        const double ms = timer.nsecsElapsed() / 1e6;
        if (result) {
            std::fprintf(stderr, "unexpected finding: %s\n", qPrintable(result->second.message()));
            return -1;
        }
        best = std::min(best, ms);
    }
    return best;
}

} // namespace

int main() {
    const Program small = generate(10000);
    const Program large = generate(100000);
    const double smallMs = bestMs(small, 7);
    const double largeMs = bestMs(large, 5);
    if (smallMs < 0 || largeMs < 0)
        return 1;
    std::printf("analyze  10,000 blocks, best: %8.2f ms (%.2f us per block)\n", smallMs, smallMs * 1000 / 10000);
    std::printf("analyze 100,000 blocks, best: %8.2f ms (%.2f us per block)\n", largeMs, largeMs * 1000 / 100000);
    std::printf("ratio 100k / 10k: %.2f (linear: about 10)\n", largeMs / smallMs);
    return 0;
}
