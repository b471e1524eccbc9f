#include "DocumentTestSupport.h"

#include "document/ZipExtractor.h"

#include <QTemporaryDir>
#include <limits>
#include <sys/statvfs.h>

using namespace quillmarsh;
using namespace quillmarsh::test;

namespace {

class ZipExtractorTest : public ::testing::Test {
protected:
    ~ZipExtractorTest() override { ZipExtractor::setSizeLimit(m_previousLimit); }

    QString archivePath() const { return m_dir.filePath(QStringLiteral("archive.zip")); }
    QString destination() const { return m_dir.filePath(QStringLiteral("unpacked")); }
    EvaluationError extractionError() const {
        return thrownError([&] { ZipExtractor::extractAll(archivePath(), destination()); });
    }

    QTemporaryDir m_dir;
    const qint64 m_previousLimit = ZipExtractor::sizeLimit();
};

QList<ZipEntry> emptyFiles(int count) {
    QList<ZipEntry> entries;
    for (int i = 0; i < count; ++i)
        entries << ZipEntry{QStringLiteral("empty%1").arg(i), {}};
    return entries;
}

// The extractor creates the destination only to write into it, so a refusal
// that leaves no destination was made before anything was written.
TEST_F(ZipExtractorTest, AnArchivePastItsBoundsIsRefusedBeforeAnythingIsWritten) {
    struct statvfs disk {};
    ASSERT_EQ(::statvfs(QFile::encodeName(m_dir.path()).constData(), &disk), 0);
    const qint64 room = qint64(disk.f_bavail) * qint64(disk.f_frsize);
    QList<ZipEntry> bomb; // each entry alone fits; together they are 4 MiB from a few KiB
    for (int i = 0; i < 4; ++i)
        bomb << ZipEntry{QStringLiteral("part%1.bin").arg(i), QByteArray(1 << 20, '\0'), ZipEntry::file, true};
    const struct {
        const char* name;
        std::function<void(const QString&)> write;
        qint64 sizeLimit;
        QString reason;
    } cases[] = {
        {"declared sizes past the size limit", [&](const QString& path) { writeZip(path, bomb); }, 1 << 20,
         QStringLiteral("the entries declare more than the size limit of 1048576 bytes unpacked (each costing at least "
                        "4096 bytes)")},
        {"empty entries each costing a disk block", [](const QString& path) { writeZip(path, emptyFiles(17)); },
         16 * 4096, QStringLiteral("the entries declare more than the size limit of 65536 bytes unpacked")},
        {"more entries than the entry limit",
         [](const QString& path) { writeZip(path, emptyFiles(int(ZipExtractor::entryLimit) + 1)); },
         ZipExtractor::defaultSizeLimit, QStringLiteral("the archive holds 10001 entries; at most 10000 are unpacked")},
        {"more than the disk has room for",
         [&](const QString& path) {
             writeRawZip(path, {storedRawEntry(QStringLiteral("model.onnx"), "tiny", room + (qint64(1) << 30))});
         },
         std::numeric_limits<qint64>::max(),
         QStringLiteral("the entries need %1 bytes unpacked; the cache's disk has ").arg(room + (qint64(1) << 30))},
        {"an unsafe entry after a sound one",
         [](const QString& path) { writeZip(path, {{QStringLiteral("ok.txt"), "x"}, {QStringLiteral("../evil"), "x"}}); },
         ZipExtractor::defaultSizeLimit, QStringLiteral("unsafe entry name: ../evil")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        c.write(archivePath());
        ZipExtractor::setSizeLimit(c.sizeLimit);
        const EvaluationError error = extractionError();
        EXPECT_EQ(error.errorCase(), EvaluationError::Case::cachingFailure);
        EXPECT_TRUE(error.message().startsWith(QStringLiteral("cannot unzip ") + archivePath() + QStringLiteral(": ") +
                                               c.reason))
            << error.message().toStdString();
        EXPECT_FALSE(QFileInfo::exists(destination()));
    }
}

// libzip reads a deflated entry to its end, whatever its headers declare.
TEST_F(ZipExtractorTest, AnEntryThatUnpacksPastItsDeclaredSizeIsCutThere) {
    RawZipEntry entry = deflatedZeros(QStringLiteral("model.onnx"), 4);
    entry.declared = 1000;
    writeRawZip(archivePath(), {entry});
    const EvaluationError error = extractionError();
    EXPECT_EQ(error.errorCase(), EvaluationError::Case::cachingFailure);
    EXPECT_TRUE(error.message().endsWith(QStringLiteral(": model.onnx unpacks past the 1000 bytes it declares")))
        << error.message().toStdString();
    EXPECT_LE(QFileInfo(QDir(destination()).filePath(QStringLiteral("model.onnx"))).size(), 1000);
}

TEST_F(ZipExtractorTest, AnArchiveWithinItsBoundsUnpacksWhole) {
    writeRawZip(archivePath(), {deflatedZeros(QStringLiteral("zeros.bin"), 3),
                                storedRawEntry(QStringLiteral("labels.txt"), "a\nb\n", 4)});
    ZipExtractor::setSizeLimit((qint64(3) << 20) + 4096);
    ZipExtractor::extractAll(archivePath(), destination());
    EXPECT_EQ(readFile(QDir(destination()).filePath(QStringLiteral("zeros.bin"))), QByteArray(3 << 20, '\0'));
    EXPECT_EQ(readFile(QDir(destination()).filePath(QStringLiteral("labels.txt"))), "a\nb\n");
}

} // namespace
