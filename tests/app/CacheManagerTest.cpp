/*
 * Tests the cache manager against a temporary cache folder. CacheManagerModel lists entries with
 * their sizes and deletes one or all of them in an asynchronous operation that emits finished.
 * CacheManagerView shows that listing as form rows. Each test starts from a fresh fixture of seven
 * entries, drives the model through await or a signal spy, then checks both the disk and the
 * model's two lists: files() holds everything in the folder, and shownFiles() holds only the
 * entries ending exactly in .cache or .program.
 */
#include "app/CacheManagerModel.h"
#include "app/CacheManagerView.h"
#include "core/CacheEntryLock.h"
#include "core/CacheLeftovers.h"
#include "core/ProgramFolder.h"
#include "ui/FormSection.h"
#include "support/LogCapture.h"
#include "support/TempCache.h"

#include <QApplication>
#include <QDialog>
#include <QDir>
#include <QFile>
#include <QSignalSpy>
#include <QTest>
#include <QTimer>
#include <gtest/gtest.h>
#include <optional>

using namespace quillmarsh;

namespace {

// Creates the parent folders first, then fills the file with the given number of 'x' bytes; a
// failed open ends only this helper, though the test is still marked failed.
void writeFile(const QString& path, qint64 bytes) {
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile f(path);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    f.write(QByteArray(bytes, 'x'));
}

// Runs one operation of the model and waits until it has ended.
void await(CacheManagerModel& model, const std::function<void()>& operation) {
    // Attached before the operation starts; the wait gives up after 5 seconds and fails the test.
    QSignalSpy finished(&model, &CacheManagerModel::finished);
    operation();
    ASSERT_TRUE(finished.wait(5000));
}

// Sorted file names, so that comparisons do not depend on the order in which the model lists
// entries.
QStringList names(const QList<QUrl>& urls) {
    QStringList list;
    for (const QUrl& u : urls)
        list << QFileInfo(u.toLocalFile()).fileName();
    list.sort();
    return list;
}

struct CacheFixture : ::testing::Test {
    void SetUp() override {
        root = cache.cachePath();
        QDir().mkpath(root);
        // 1572864 bytes is 1.5 × 1048576, which sizeText shows as 1.50 MB.
        writeFile(root + "/model.mlmodel.cache/model.onnx", 1572864);
        writeFile(root + "/single.mlmodel.cache", 2048); // a model kept as one file
        writeFile(root + "/SNIPPET.program/db.sqlite3", 4096);
        writeFile(root + "/OPEN.program/db.sqlite3", 10);
        // Neither upper.Cache (suffix in the wrong case) nor partial.cache.tmp (suffix not at the
        // end) is shown, while the dot-prefixed .hidden.cache is.
        writeFile(root + "/upper.Cache", 1);
        writeFile(root + "/partial.cache.tmp", 1);
        writeFile(root + "/.hidden.cache", 3);
    }
    QUrl url(const QString& name) const { return QUrl::fromLocalFile(root + "/" + name); }

    test::TempCache cache;
    QString root;
};

} // namespace

TEST_F(CacheFixture, ListsBothKindsBySuffixWithTheirSizes) {
    CacheManagerModel model;
    await(model, [&] { model.loadFiles(); });
    EXPECT_EQ(names(model.shownFiles()), QStringList({".hidden.cache", "OPEN.program", "SNIPPET.program",
                                                      "model.mlmodel.cache", "single.mlmodel.cache"}));
    // All seven entries the fixture wrote are in files(), including the two left out of the shown
    // list.
    EXPECT_EQ(model.files().size(), 7);
    EXPECT_EQ(model.size(url("model.mlmodel.cache")), 1572864);
    EXPECT_EQ(CacheManagerModel::sizeText(*model.size(url("model.mlmodel.cache"))), "1.50 MB");
    EXPECT_EQ(model.size(url("single.mlmodel.cache")), 2048) << "a single-file entry counts its own size";
    // An entry that is not shown has no size.
    EXPECT_EQ(model.size(url("upper.Cache")), std::nullopt);

    // Sizes are read again with every listing.
    writeFile(root + "/model.mlmodel.cache/more.bin", 1024);
    await(model, [&] { model.loadFiles(); });
    EXPECT_EQ(model.size(url("model.mlmodel.cache")), 1572864 + 1024);
}

TEST_F(CacheFixture, DeletingAnEntryRelistsAndAFailureIsLoggedToTheConsole) {
    test::LogCapture log;
    CacheManagerModel model;
    await(model, [&] { model.loadFiles(); });
    await(model, [&] { model.deleteFile(url("model.mlmodel.cache")); });
    EXPECT_FALSE(QFileInfo::exists(root + "/model.mlmodel.cache"));
    EXPECT_FALSE(names(model.shownFiles()).contains("model.mlmodel.cache"));

    // Another process removed it meanwhile: the error reaches the console and the list is read again.
    QDir(root + "/SNIPPET.program").removeRecursively();
    // The folder is already gone, so this deletion fails; the test expects exactly one error
    // record with showInConsole set, and still a fresh listing without the entry.
    await(model, [&] { model.deleteFile(url("SNIPPET.program")); });
    EXPECT_FALSE(names(model.shownFiles()).contains("SNIPPET.program"));
    const auto records = log.records("CacheManager");
    ASSERT_EQ(records.size(), 1);
    EXPECT_EQ(records[0].level, LogLevel::error);
    EXPECT_TRUE(records[0].message.contains("SNIPPET.program"));
    EXPECT_EQ(records[0].metadata.value("showInConsole"), "true");
}

TEST_F(CacheFixture, DeleteAllGoesOnPastFailuresAndSparesOpenSnippets) {
    test::LogCapture log;
    // The function gives the ids of open snippets: OPEN.program is kept and its refusal logged,
    // which together with the failure on single.mlmodel.cache makes the two messages checked
    // below.
    CacheManagerModel model([] { return QSet<QString>{"OPEN"}; });
    await(model, [&] { model.loadFiles(); });
    QFile::remove(root + "/single.mlmodel.cache"); // fails when its turn comes
    await(model, [&] { model.deleteAllFiles(); });

    // Unlisted entries go too; the models' lock files stay (hidden, not shown).
    EXPECT_EQ(names(model.files()), QStringList({"..hidden.cache.lock", ".model.mlmodel.cache.lock",
                                                 ".single.mlmodel.cache.lock", "OPEN.program"}));
    EXPECT_TRUE(QFileInfo::exists(root + "/OPEN.program/db.sqlite3"));
    QStringList messages;
    for (const auto& r : log.records("CacheManager"))
        messages << r.message;
    ASSERT_EQ(messages.size(), 2);
    EXPECT_TRUE(messages.filter("OPEN.program").size() == 1);
    EXPECT_TRUE(messages.filter("single.mlmodel.cache").size() == 1);
}

// Delete All meets a preparation of one entry (its lock held, a part file
// held aside) and the leftovers of a killed one (nobody holds them).
TEST_F(CacheFixture, DeleteAllWaitsForAnEntrysPreparationAndLeavesWhatItHoldsAside) {
    test::LogCapture log;
    const QString entry = root + "/model.mlmodel.cache";
    writeFile(root + "/unzip-0A1B/model.onnx", 10);
    writeFile(root + "/.single.mlmodel.cache.0A1B.part", 10);
    writeFile(root + "/.model.mlmodel.cache.2C3D.part", 10);
    // Held in an optional so that the lock can be released halfway through, letting Delete All go
    // on past the entry.
    std::optional<CacheEntryLock> preparing(std::in_place, entry, nullptr);
    // Held for the rest of the test, this part file must survive Delete All, while the unheld part
    // file and the unzip folder are removed.
    const FileDescriptor partHeld = CacheLeftovers::hold(root + "/.model.mlmodel.cache.2C3D.part");

    CacheManagerModel model;
    await(model, [&] { model.loadFiles(); });
    QSignalSpy finished(&model, &CacheManagerModel::finished);
    model.deleteAllFiles();
    // Delete All must block on the held lock: it logs that it is waiting, leaves the entry's
    // contents in place and does not emit finished.
    ASSERT_TRUE(QTest::qWaitFor([&] { return log.contains("waiting for model.mlmodel.cache"); }, 30000));
    EXPECT_TRUE(QFileInfo::exists(entry + "/model.onnx"));
    EXPECT_EQ(finished.size(), 0);

    // Releasing the lock lets the operation finish; the entry's lock file itself stays behind.
    preparing.reset();
    ASSERT_TRUE(finished.wait(30000));
    EXPECT_FALSE(QFileInfo::exists(entry));
    EXPECT_FALSE(QFileInfo::exists(root + "/unzip-0A1B"));
    EXPECT_FALSE(QFileInfo::exists(root + "/.single.mlmodel.cache.0A1B.part"));
    EXPECT_TRUE(QFileInfo::exists(root + "/.model.mlmodel.cache.2C3D.part"));
    EXPECT_TRUE(QFileInfo::exists(CacheEntryLock::lockFilePath(entry)));
}

TEST_F(CacheFixture, DeleteAllSparesTheHashedFolderOfAnOpenSnippetWithAnUnsafeId) {
    const QString unsafe = QStringLiteral("../../escape");
    // ProgramFolder maps the unsafe id to a folder among the cache's entries, whose name is the
    // only non-lock entry expected to remain.
    const QString folder = ProgramFolder::path(unsafe);
    writeFile(folder + "/db.sqlite3", 10);
    CacheManagerModel model([unsafe] { return QSet<QString>{unsafe}; });
    await(model, [&] { model.loadFiles(); });
    await(model, [&] { model.deleteAllFiles(); });

    EXPECT_TRUE(QFileInfo::exists(folder + "/db.sqlite3"));
    QStringList left = names(model.files());
    left.removeIf([](const QString& name) { return CacheEntryLock::isLockFileName(name); });
    EXPECT_EQ(left, QStringList({QFileInfo(folder).fileName()}));
}

TEST_F(CacheFixture, ViewListsOnAppearanceAndAsksBeforeDeletingAll) {
    CacheManagerView view(new CacheManagerModel);
    QSignalSpy finished(view.model(), &CacheManagerModel::finished);
    view.show();
    ASSERT_TRUE(finished.wait(5000));
    // Showing the view starts a listing; the five rows match the five shown entries, each titled
    // by name with the size text as its subtitle.
    ASSERT_EQ(view.filesSection()->rowCount(), 5);
    QStringList rows;
    for (int i = 0; i < view.filesSection()->rowCount(); ++i) {
        auto* row = static_cast<FormRow*>(view.filesSection()->row(i));
        rows << row->title() + " " + row->subtitle();
    }
    EXPECT_TRUE(rows.contains("model.mlmodel.cache 1.50 MB"));

    // Refusing the confirmation deletes nothing.
    QTimer::singleShot(0, [] {
        if (auto* box = qobject_cast<QDialog*>(QApplication::activeModalWidget()))
            box->reject();
    });
    QTest::mouseClick(view.deleteAllRow(), Qt::LeftButton);
    QCoreApplication::processEvents();
    EXPECT_TRUE(QFileInfo::exists(root + "/model.mlmodel.cache"));
}

TEST_F(CacheFixture, ANewListingWhileARowMenuIsUpReplacesTheRowsSafely) {
    CacheManagerView view(new CacheManagerModel);
    QSignalSpy finished(view.model(), &CacheManagerModel::finished);
    view.show();
    ASSERT_TRUE(finished.wait(5000));
    ASSERT_GT(view.filesSection()->rowCount(), 0);
    QWidget* row = view.filesSection()->row(0);

    bool relisted = false;
    // Runs inside the context menu's event loop: it relists, flushes deferred deletes so that the
    // old rows are destroyed while the menu is up, then closes the menu without choosing an
    // action.
    QTimer::singleShot(0, [&] {
        // The menu is up: a listing arrives and the old rows go.
        QSignalSpy again(view.model(), &CacheManagerModel::finished);
        view.model()->loadFiles();
        relisted = again.wait(5000);
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        if (QWidget* popup = QApplication::activePopupWidget())
            popup->close();
    });
    emit row->customContextMenuRequested(QPoint(5, 5));
    EXPECT_TRUE(relisted);
    EXPECT_EQ(view.filesSection()->rowCount(), 5);
    EXPECT_TRUE(QFileInfo::exists(root + "/model.mlmodel.cache")) << "closing the menu deletes nothing";
}
