// One download through CommonUtility::downloadAndSaveFile as a process of its
// own, for bench/download_vs_curl.sh. Usage: bench_core_download_file URL FILE
#include "core/CommonUtility.h"

#include <QCoreApplication>
#include <QUrl>

#include <cstdio>

using namespace quillmarsh;

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    if (argc != 3) {
        std::fprintf(stderr, "usage: %s URL FILE\n", argv[0]);
        return 2;
    }
    try {
        CommonUtility::downloadAndSaveFile(QString::fromLocal8Bit(argv[1]),
                                           QUrl::fromLocalFile(QString::fromLocal8Bit(argv[2])).toString(), {}, {});
    } catch (const std::exception& e) {
        std::fprintf(stderr, "%s\n", e.what());
        return 1;
    }
    return 0;
}
