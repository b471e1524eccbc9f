/*
 * Exercises CommonUtility's file, hashing, query and timing helpers against temporary folders.
 * Writes go through writeAndWait, which runs writeData and pumps events until its callback reports
 * back under a mutex, possibly from a worker thread. The debounce tests time their triggers
 * against the event loop, with waits well beyond the delays they test.
 */
#include "core/CommonUtility.h"
#include "support/TempCache.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTest>
#include <QThread>
#include <atomic>
#include <filesystem>
#include <gtest/gtest.h>
#include <thread>

using namespace quillmarsh;

namespace {

// Creates missing parent folders first; if the open fails, ASSERT_TRUE records a fatal failure and
// returns from this helper.
void writeFile(const QString& path, const QByteArray& bytes) {
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.write(bytes);
}

QByteArray readFile(const QString& path) {
    QFile file(path);
    // An unreadable file reads as empty bytes.
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// Runs writeData and waits (processing events) for its completion.
std::optional<EvaluationError> writeAndWait(const QByteArray& data, const QUrl& url, bool* onOtherThread = nullptr) {
    // The callback can run on another thread, so each shared flag is read and written under this
    // mutex.
    std::mutex mutex;
    bool done = false;
    std::optional<EvaluationError> result;
    bool otherThread = false;
    CommonUtility::writeData(data, url, [&](std::optional<EvaluationError> error) {
        std::lock_guard lock(mutex);
        result = std::move(error);
        otherThread = QThread::currentThread() != qApp->thread();
        done = true;
    });
    // qWaitFor processes events while polling, with its default timeout.
    EXPECT_TRUE(QTest::qWaitFor([&] {
        std::lock_guard lock(mutex);
        return done;
    }));
    if (onOtherThread)
        *onOtherThread = otherThread;
    std::lock_guard lock(mutex);
    return result;
}

} // namespace

TEST(CommonUtility, CacheDirectoryIsTheApplicationsOwnAndIsCreated) {
    test::TempCache cache;
    const QUrl url = CommonUtility::cacheDirectory();
    ASSERT_TRUE(url.isLocalFile());
    const QString path = url.toLocalFile();
    // cacheDirectory resolves to the path TempCache expects, below its root and ending in the
    // application's name, and creates the folder.
    EXPECT_EQ(path, cache.cachePath());
    EXPECT_TRUE(path.startsWith(cache.root() + "/")) << path.toStdString();
    EXPECT_TRUE(QFileInfo(path).isDir());
    EXPECT_NE(QDir(path), QDir(QStandardPaths::writableLocation(QStandardPaths::GenericCacheLocation)));
    EXPECT_TRUE(path.endsWith(QCoreApplication::applicationName())) << path.toStdString();
}

TEST(CommonUtility, CacheDirectoryFailureIsCachingFailure) {
    test::TempCache cache;
    // A file where the cache folder's parent should be: the folder cannot be made.
    writeFile(cache.root() + "/.qttest", "x");
    writeFile(cache.root() + "/cache", "x");
    try {
        CommonUtility::cacheDirectory();
        FAIL() << "no error";
    } catch (const EvaluationError& e) {
        // The failure surfaces as an EvaluationError of the caching case.
        EXPECT_EQ(e.errorCase(), EvaluationError::Case::cachingFailure);
        EXPECT_EQ(e.message(), "cache directory is not available");
    }
}

TEST(CommonUtility, Sha256IsUpperCaseHex) {
    // Two fixed digests pin the exact output; the loop checks only the form, 64 upper-case hex
    // characters, including for non-ASCII text.
    EXPECT_EQ(CommonUtility::sha256Hex(""),
              QString("E3B0C44298FC1C149AFBF4C8996FB92427AE41E4649B934CA495991B7852B855"));
    EXPECT_EQ(CommonUtility::sha256Hex("abc"),
              QString("BA7816BF8F01CFEA414140DE5DAE2223B00361A396177A9CB410FF61F20015AD"));
    for (const QString& text : {QString(""), QString("https://example.com/model.mlmodel"), QString::fromUtf8("äöü ✓")}) {
        const auto hex = CommonUtility::sha256Hex(text);
        ASSERT_TRUE(hex.has_value());
        EXPECT_EQ(hex->size(), 64);
        EXPECT_EQ(*hex, hex->toUpper());
    }
    // Text holding a lone surrogate yields no value rather than a hash.
    EXPECT_FALSE(CommonUtility::sha256Hex(QString(QChar(0xD800))).has_value()); // lone surrogate
}

TEST(CommonUtility, QueryStringEncodesKeysAndValues) {
    EXPECT_EQ(CommonUtility::queryString({}), "");
    const QVariantMap dictionary{{"a", "x y"}, {"b", "1&c=2"}, {"k=", "v"}};
    const QString query = CommonUtility::queryString(dictionary);
    // Keys and values are percent-encoded, so "&", "=" and space become %26, %3D and %20, and
    // pairs follow the map's key order.
    EXPECT_EQ(query, "a=x%20y&b=1%26c%3D2&k%3D=v");
    // A text holding "&" or "=" adds no parameter.
    const auto parameters = CommonUtility::queryParameters(QUrl("https://h/p?" + query));
    EXPECT_EQ(parameters.size(), 3);
    // queryParameters keeps values encoded as they appear in the URL.
    EXPECT_EQ(parameters.value("b"), "1%26c%3D2");
}

TEST(CommonUtility, QueryStringValueForms) {
    const QVariantMap dictionary{{"count", 3}, {"flag", true}, {"off", false}, {"ratio", 0.5},
                                 {"nested", QVariantMap{{"page", 2}, {"q", "cats"}}}};
    // Booleans are written as true and false, and a nested map's pairs are inlined where its key
    // falls in sorted order: count, flag, then page and q, then off and ratio.
    EXPECT_EQ(CommonUtility::queryString(dictionary), "count=3&flag=true&page=2&q=cats&off=false&ratio=0.5");
}

TEST(CommonUtility, QueryParametersSplitting) {
    using Map = QMap<QString, QString>;
    EXPECT_EQ(CommonUtility::queryParameters(QUrl("https://h/?a=1&b=2")), (Map{{"a", "1"}, {"b", "2"}}));
    // A repeated key keeps its last value.
    EXPECT_EQ(CommonUtility::queryParameters(QUrl("https://h/?a=1&a=2")), (Map{{"a", "2"}}));
    // Neither a piece with no "=" nor one with two yields a pair, so this query gives an empty
    // map.
    EXPECT_EQ(CommonUtility::queryParameters(QUrl("https://h/?a&a=b=c")), Map{});
    EXPECT_EQ(CommonUtility::queryParameters(QUrl("https://h/?a=")), (Map{{"a", ""}}));
    EXPECT_EQ(CommonUtility::queryParameters(QUrl("https://h/?=v")), (Map{{"", "v"}}));
    // No query and an empty query both give an empty map.
    EXPECT_EQ(CommonUtility::queryParameters(QUrl("https://h/")), Map{});
    EXPECT_EQ(CommonUtility::queryParameters(QUrl("https://h/?")), Map{});
    // No decoding: the query's encoded text is kept.
    EXPECT_EQ(CommonUtility::queryParameters(QUrl("quillmarsh://pair?host=a%20b")), (Map{{"host", "a%20b"}}));
}

TEST(CommonUtility, FindFileSkipsMacosxDecoys) {
    QTemporaryDir root;
    // "__MACOSX" sorts before "a": its "Unet" entries are seen first and passed over.
    QDir().mkpath(root.filePath("__MACOSX/Unet"));
    QDir().mkpath(root.filePath("__MACOSX/deeper/Unet"));
    writeFile(root.filePath("__MACOSX/._Unet.onnx"), "decoy");
    QDir().mkpath(root.filePath("a/b/Unet"));
    // The match is a folder two levels down, found after the decoys are passed over.
    const auto found = CommonUtility::findFile(QUrl::fromLocalFile(root.path()), "Unet");
    ASSERT_TRUE(found.has_value());
    EXPECT_EQ(found->toLocalFile(), root.filePath("a/b/Unet"));

    // A folder under __MACOSX is still searched, but nothing below it can match.
    EXPECT_FALSE(CommonUtility::findFile(QUrl::fromLocalFile(root.filePath("__MACOSX")), "Unet").has_value());
    // Names must match exactly, so "unet" finds nothing.
    EXPECT_FALSE(CommonUtility::findFile(QUrl::fromLocalFile(root.path()), "unet").has_value()); // case-sensitive
    // A missing root yields no value rather than an error.
    EXPECT_FALSE(CommonUtility::findFile(QUrl::fromLocalFile(root.filePath("missing")), "Unet").has_value());
}

TEST(CommonUtility, FindFileSeesHiddenEntriesAndFiles) {
    QTemporaryDir root;
    writeFile(root.filePath(".hidden/vocab.json"), "{}");
    // "vocab" finds vocab.json inside a hidden folder, so the extension is ignored and hidden
    // entries are searched.
    const auto found = CommonUtility::findFile(QUrl::fromLocalFile(root.path()), "vocab");
    ASSERT_TRUE(found.has_value());
    EXPECT_EQ(found->toLocalFile(), root.filePath(".hidden/vocab.json"));
}

TEST(CommonUtility, DirectoryExists) {
    QTemporaryDir root;
    writeFile(root.filePath("file"), "x");
    EXPECT_TRUE(CommonUtility::directoryExists(root.path()));
    EXPECT_FALSE(CommonUtility::directoryExists(root.filePath("file")));
    EXPECT_FALSE(CommonUtility::directoryExists(root.filePath("missing")));
}

TEST(CommonUtility, FolderSizeSumsFilesBelow) {
    QTemporaryDir root;
    writeFile(root.filePath("sub/ten"), QByteArray(10, 'a'));
    writeFile(root.filePath("sub/twenty"), QByteArray(20, 'b'));
    QDir().mkpath(root.filePath("empty"));
    // 10 + 20 bytes give 30; the empty folder adds nothing.
    EXPECT_EQ(CommonUtility::folderSize(QUrl::fromLocalFile(root.path())), 30);
    EXPECT_EQ(CommonUtility::folderSize(QUrl::fromLocalFile(root.filePath("missing"))), 0);
    EXPECT_EQ(CommonUtility::folderSize(QUrl::fromLocalFile(root.filePath("empty"))), 0);
}

TEST(CommonUtility, RemoveItemRemovesFoldersAndReportsMissingItems) {
    QTemporaryDir root;
    writeFile(root.filePath("model.cache/model.onnx"), "x");
    writeFile(root.filePath("single"), "x");
    CommonUtility::removeItem(QUrl::fromLocalFile(root.filePath("model.cache")));
    CommonUtility::removeItem(QUrl::fromLocalFile(root.filePath("single")));
    EXPECT_FALSE(QFileInfo::exists(root.filePath("model.cache")));
    EXPECT_FALSE(QFileInfo::exists(root.filePath("single")));
    // Removing an item that is already gone throws std::filesystem::filesystem_error.
    EXPECT_THROW(CommonUtility::removeItem(QUrl::fromLocalFile(root.filePath("single"))),
                 std::filesystem::filesystem_error);
}

TEST(CommonUtility, WriteDataWritesAtomicallyOffTheMainThread) {
    QTemporaryDir root;
    const QString path = root.filePath("out.txt");
    // The old content is longer, so a write that did not truncate would leave its tail behind.
    writeFile(path, "old contents that are longer");
    bool onOtherThread = false;
    EXPECT_FALSE(writeAndWait("new", QUrl::fromLocalFile(path), &onOtherThread).has_value());
    // The completion callback ran off the main thread.
    EXPECT_TRUE(onOtherThread);
    EXPECT_EQ(readFile(path), "new");
    // Nothing but the destination is left behind (no temporary file).
    EXPECT_EQ(QDir(root.path()).entryList(QDir::Files | QDir::Hidden), QStringList{"out.txt"});

    // writeDataAndWait returns only when the write is done and reports failure by throwing, as the
    // next test shows.
    CommonUtility::writeDataAndWait("again", QUrl::fromLocalFile(path));
    EXPECT_EQ(readFile(path), "again");
}

TEST(CommonUtility, WriteDataIntoMissingFolderIsCachingFailure) {
    QTemporaryDir root;
    const QUrl url = QUrl::fromLocalFile(root.filePath("missing/out.png"));
    const auto error = writeAndWait("x", url);
    ASSERT_TRUE(error.has_value());
    EXPECT_EQ(error->errorCase(), EvaluationError::Case::cachingFailure);
    // The message names the destination URL.
    EXPECT_EQ(error->message(), "cannot write file to: " + url.toString());
    EXPECT_THROW(CommonUtility::writeDataAndWait("x", url), EvaluationError);
}

TEST(CommonUtility, DebounceRunsOnceAfterABurst) {
    QObject context;
    std::atomic<int> runs = 0;
    bool onContextThread = true;
    // The delay is 0.3 s, and three triggers 50 ms apart, one from another thread, all fall within
    // it.
    auto trigger = CommonUtility::debounce(0.3, &context, [&] {
        onContextThread &= QThread::currentThread() == context.thread();
        ++runs;
    });
    trigger();
    QTest::qWait(50);
    std::thread([&] { trigger(); }).join(); // any thread may call it
    QTest::qWait(50);
    trigger();
    // No run yet while the triggers keep coming.
    EXPECT_EQ(runs.load(), 0);
    EXPECT_TRUE(QTest::qWaitFor([&] { return runs.load() == 1; }, 5000));
    // Waits past the delay again to show the earlier triggers left no run of their own.
    QTest::qWait(500); // the earlier firings did nothing
    EXPECT_EQ(runs.load(), 1);
    // The action ran on the context object's thread, even for the trigger from another thread.
    EXPECT_TRUE(onContextThread);
}

TEST(CommonUtility, DebounceCallsSpacedApartEachRun) {
    QObject context;
    int runs = 0;
    auto trigger = CommonUtility::debounce(0.05, &context, [&] { ++runs; });
    trigger();
    EXPECT_TRUE(QTest::qWaitFor([&] { return runs == 1; }, 5000));
    trigger();
    // Triggers spaced further apart than the delay each produce their own run.
    EXPECT_TRUE(QTest::qWaitFor([&] { return runs == 2; }, 5000));
}

TEST(CommonUtility, DebounceDoesNothingOnceTheContextIsGone) {
    int runs = 0;
    std::function<void()> trigger;
    {
        QObject context;
        trigger = CommonUtility::debounce(0.05, &context, [&] { ++runs; });
        trigger();
    }
    // Triggering after the context is destroyed is allowed and runs nothing, and the trigger made
    // before the destruction never runs either.
    trigger();
    QTest::qWait(200);
    EXPECT_EQ(runs, 0);
}
