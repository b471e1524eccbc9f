// One cold open + save of a snippet document, as a process of its own, for
// bench/document_vs_python.sh. With --generate it writes the generated
// 20,000-block document instead.
// Usage: bench_core_document_file IN OUT | bench_core_document_file --generate OUT [BLOCKS]
#include "GeneratedDocument.h"
#include "document/ProgramViewModel.h"

#include <QFile>

#include <cstdio>
#include <cstdlib>

using namespace quillmarsh;

int main(int argc, char** argv) {
    if (argc >= 3 && QByteArray(argv[1]) == "--generate") {
        QFile out(QString::fromLocal8Bit(argv[2]));
        const int blocks = argc >= 4 ? std::atoi(argv[3]) : 20000;
        return out.open(QIODevice::WriteOnly) && out.write(generatedDocument(blocks).toData()) >= 0 ? 0 : 1;
    }
    if (argc != 3) {
        std::fprintf(stderr, "usage: %s IN OUT | --generate OUT [BLOCKS]\n", argv[0]);
        return 2;
    }
    try {
        const auto document = ProgramViewModel::open(QString::fromLocal8Bit(argv[1]));
        document->save(QString::fromLocal8Bit(argv[2]));
    } catch (const std::exception& e) {
        std::fprintf(stderr, "%s\n", e.what());
        return 1;
    }
    return 0;
}
