// Model archives: unpacking any bytes ends in files below the destination or
// an error, within a small size limit.
#include "document/ZipExtractor.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

using namespace quillmarsh;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static QTemporaryDir scratch;
    static const bool limited = (ZipExtractor::setSizeLimit(16 << 20), true);
    (void)limited;
    const QString archive = scratch.filePath(QStringLiteral("input.zip"));
    const QString destination = scratch.filePath(QStringLiteral("out"));
    {
        QFile file(archive);
        if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate))
            return 0;
        file.write(reinterpret_cast<const char*>(data), qint64(size));
    }
    try {
        ZipExtractor::extractAll(archive, destination);
    } catch (const std::exception&) {
        ZipExtractor::waitForDiscards(); // a failure's leftovers go in the background
    }
    QDir(destination).removeRecursively();
    return 0;
}
