#include "DocumentTestSupport.h"

#include "core/CommonUtility.h"
#include "core/FileDescriptor.h"
#include "document/DocumentFileError.h"
#include "document/ProgramViewModel.h"
#include "document/ZipExtractor.h"

#include <QScopeGuard>
#include <QTemporaryDir>
#include <cstdio>
#include <cstring>
#include <sys/mount.h>
#include <sys/resource.h>

using namespace quillmarsh;
using namespace quillmarsh::test;

namespace {

QString downloadFailure(const QString& from, const QString& to) {
    return thrownError([&] { offGui([&] { CommonUtility::downloadAndSaveFile(from, fileUrl(to), {}, {}); }); })
        .message();
}

QString saveFailure(const QString& path, qsizetype titleBytes) {
    auto vm = std::make_unique<ProgramViewModel>(programOf({}));
    vm->updateTitle(QString(titleBytes, QLatin1Char('t')), "updateTitle");
    try {
        vm->save(path);
    } catch (const DocumentFileError& error) {
        return error.reason();
    }
    return QStringLiteral("saved");
}

// Runs `write` as a process started as the application's, under a file size
// limit of 1 MiB, and prints its failure.
[[noreturn]] void writeUnderSizeLimit(const std::function<QString()>& write) {
    FileDescriptor::failWritesPastSizeLimit();
    const rlimit limit{rlim_t(1) << 20, rlim_t(1) << 20};
    ::setrlimit(RLIMIT_FSIZE, &limit);
    std::fprintf(stderr, "%s\n", qPrintable(write()));
    std::exit(0);
}

} // namespace

// Under a file size limit every write of a preparation or a save fails with
// a message naming it, as on a full disk, instead of the kernel ending the
// process. Each runs in a process of its own, started as the application's.
TEST(WriteFailure, AWritePastTheFileSizeLimitFailsWithAMessage) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    QTemporaryDir sources, target;
    const QByteArray body(2 << 20, 'm');
    const QString local = sources.filePath(QStringLiteral("model.bin"));
    writeFile(local, body);
    const QString archive = sources.filePath(QStringLiteral("model.zip"));
    writeZip(archive, {{QStringLiteral("model.onnx"), body}});
    ModelServer server;
    server.serve(QStringLiteral("model.bin"), body);
    const QString out = target.filePath(QStringLiteral("out.bin"));
    const struct {
        const char* name;
        std::function<QString()> write;
    } cases[] = {
        {"local copy", [&] { return downloadFailure(fileUrl(local), out); }},
        {"download", [&] { return downloadFailure(server.url(QStringLiteral("model.bin")), out); }},
        {"unpacking",
         [&] {
             return thrownError([&] { ZipExtractor::extractAll(archive, target.filePath(QStringLiteral("unzipped"))); })
                 .message();
         }},
        {"save", [&] { return saveFailure(target.filePath(QStringLiteral("s.quillmarsh")), 1 << 20); }},
    };
    for (const auto& c : cases) {
        EXPECT_EXIT(writeUnderSizeLimit(c.write), ::testing::ExitedWithCode(0), "File too large") << c.name;
    }
}

// A download of no declared length and a save that fill the disk say so;
// neither leaves anything. The disk is a small tmpfs (mounting one takes
// root: skipped without).
TEST(WriteFailure, FillingTheDiskSaysTheDiskIsFull) {
    QTemporaryDir disk;
    const QByteArray mountPoint = QFile::encodeName(disk.path());
    if (::mount("tmpfs", mountPoint.constData(), "tmpfs", 0, "size=1m") != 0)
        GTEST_SKIP() << "no tmpfs can be mounted here: " << std::strerror(errno);
    const auto unmount = qScopeGuard([&] { ::umount2(mountPoint.constData(), MNT_DETACH); });
    RawHttpServer server([](const QByteArray&) {
        return "HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n" + QByteArray(3 << 20, 'm');
    });
    const QString out = QDir(disk.path()).filePath(QStringLiteral("out.bin"));
    EXPECT_EQ(downloadFailure(server.url(QStringLiteral("/endless.bin")), out),
              QStringLiteral("cannot write file to: ") + fileUrl(out) + QStringLiteral(" with error: the disk is full"));
    EXPECT_EQ(saveFailure(QDir(disk.path()).filePath(QStringLiteral("s.quillmarsh")), 1 << 20),
              QStringLiteral("the disk is full"));
    EXPECT_TRUE(QDir(disk.path()).isEmpty()) << QDir(disk.path()).entryList(QDir::Hidden | QDir::AllEntries).join(' ').toStdString();
}
