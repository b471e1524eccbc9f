/*
 * Tests two RuntimeUtils helpers. arrangeOutputs fits a flat list of runtime results into the
 * declared output slots: scalar slots take one value each, and a single array slot takes whatever
 * is left between them. cachePath names a cache entry after the hex SHA-256 digest of the URL text
 * plus ".cache", inside the cache folder, and returns it as file URL text. Each cache test first
 * makes a test::TempCache, whose cachePath() is the folder expected to hold the entries.
 */
#include "core/CommonUtility.h"
#include "core/EvaluationError.h"
#include "core/RuntimeUtils.h"
#include "support/TempCache.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QUrl>
#include <gtest/gtest.h>

using namespace quillmarsh;

namespace {

// Builds the string values "p1" to "pn", so that where each one lands is readable in the arranged
// description.
ValueList pictures(int n) {
    ValueList out;
    for (int i = 1; i <= n; ++i)
        out << Value(QStringLiteral("p%1").arg(i));
    return out;
}

const TypeAnnotion image(DataType::image);
// An array slot whose element annotation is image; only its array-ness is used by the arrangement.
const TypeAnnotion images(DataType::array, {image});

// Returns the error thrown by arrangeOutputs; if nothing is thrown, the test is marked failed and
// a placeholder error is returned so the caller can go on.
EvaluationError arrangeError(const ValueList& values, const QList<TypeAnnotion>& as) {
    try {
        RuntimeUtils::arrangeOutputs(values, as);
    } catch (const EvaluationError& e) {
        return e;
    }
    ADD_FAILURE() << "arrangement did not fail";
    return EvaluationError::unknownError(QString());
}

} // namespace

struct ArrangeCase {
    const char* name;
    QList<TypeAnnotion> declared;
    int values;
    // Compared with Value::description() of the arranged list, where an array slot appears as an
    // inner bracketed list.
    const char* expected; // description of the arranged list
};

class ArrangeOutputsTest : public ::testing::TestWithParam<ArrangeCase> {};

TEST_P(ArrangeOutputsTest, Layout) {
    const ArrangeCase& c = GetParam();
    EXPECT_EQ(Value(RuntimeUtils::arrangeOutputs(pictures(c.values), c.declared)).description().toStdString(),
              c.expected);
}

// The cases trace the rule. In arrayInTheMiddle, 5 values meet 3 slots: the scalars take p1 and p5
// from the two ends, and the array takes the 5 - 2 = 3 values between. Without an array slot,
// values beyond the slot count are dropped. An array slot may hold a single value. In
// typesNotChecked a string slot takes an image name unchecked.
INSTANTIATE_TEST_SUITE_P(
    RuntimeUtils, ArrangeOutputsTest,
    ::testing::Values(
        ArrangeCase{"arrayInTheMiddle", {image, images, image}, 5, R"(["p1", ["p2", "p3", "p4"], "p5"])"},
        ArrangeCase{"arrayOnly", {images}, 3, R"([["p1", "p2", "p3"]])"},
        ArrangeCase{"surplusDropped", {image, image}, 3, R"(["p1", "p2"])"},
        ArrangeCase{"arrayLastGetsOne", {image, images}, 2, R"(["p1", ["p2"]])"},
        ArrangeCase{"arrayFirst", {images, image}, 3, R"([["p1", "p2"], "p3"])"},
        ArrangeCase{"scalarsAroundArray",
                    {image, image, images, image, image},
                    8,
                    R"(["p1", "p2", ["p3", "p4", "p5", "p6"], "p7", "p8"])"},
        ArrangeCase{"nothingDeclared", {}, 4, "[]"},
        ArrangeCase{"nothingAtAll", {}, 0, "[]"},
        ArrangeCase{"typesNotChecked", {TypeAnnotion(DataType::string), TypeAnnotion(DataType::array)}, 2,
                    R"(["p1", ["p2"]])"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(RuntimeUtils, ValuesKeepTheirKind) {
    const QImage picture(2, 3, QImage::Format_RGB32);
    // Values are placed as they come, whatever the slot's type: the picture stays an image in a
    // string slot, and the number is wrapped in a list for the array slot.
    const ValueList arranged = RuntimeUtils::arrangeOutputs({Value(picture), Value(1.5)},
                                                            {TypeAnnotion(DataType::string), images});
    ASSERT_EQ(arranged.size(), 2);
    ASSERT_TRUE(arranged[0].isImage());
    EXPECT_EQ(arranged[0].image().size(), QSize(2, 3));
    ASSERT_TRUE(arranged[1].isList());
    EXPECT_TRUE(arranged[1].list()[0].isNumber());
}

TEST(RuntimeUtils, ArrangementFailures) {
    // Fewer results than slots is mismatchInput, and an array slot needs at least one result, so
    // an empty result list fails.
    const EvaluationError tooFew = arrangeError({}, {images});
    EXPECT_EQ(tooFew.errorCase(), EvaluationError::Case::mismatchInput);
    EXPECT_EQ(tooFew.message(), "not enough output results at runtime according to declared output");
    EXPECT_EQ(arrangeError(pictures(2), {image, image, image}).errorCase(), EvaluationError::Case::mismatchInput);
    // Two array slots with one result fail on the count before the ambiguity check, so they give
    // mismatchInput, not mismatchOutput.
    EXPECT_EQ(arrangeError(pictures(1), {images, images}).errorCase(), EvaluationError::Case::mismatchInput);

    // Two array slots cannot be split unambiguously; the arrangement fails instead of looping.
    for (const auto& declared : {QList<TypeAnnotion>{images, images}, QList<TypeAnnotion>{image, images, image, images}}) {
        // Six results cover either layout's slot count, so the failure here comes from the second
        // array slot alone.
        const EvaluationError e = arrangeError(pictures(6), declared);
        EXPECT_EQ(e.errorCase(), EvaluationError::Case::mismatchOutput);
        EXPECT_EQ(e.message(), "the output is not arraylike");
    }
}

TEST(RuntimeUtils, CachePathNamesTheEntryInTheCacheFolder) {
    test::TempCache cache;
    const QString url = "abc";
    // The result is URL text, not a plain path, so it is turned back into a local path with
    // QUrl::toLocalFile.
    const QString text = RuntimeUtils::cachePath(url);
    EXPECT_TRUE(text.startsWith("file:")) << text.toStdString();
    const QString path = QUrl(text).toLocalFile();
    const QFileInfo entry(path);
    EXPECT_EQ(entry.fileName(), "BA7816BF8F01CFEA414140DE5DAE2223B00361A396177A9CB410FF61F20015AD.cache");
    // 64 upper-case hex digits plus the 6 characters of ".cache" make 70.
    EXPECT_EQ(entry.fileName().size(), 70);
    EXPECT_EQ(QDir(entry.absolutePath()), QDir(cache.cachePath()));
    // Only a name is computed: no file is created, and a second call gives the same text.
    EXPECT_FALSE(entry.exists()) << "naming only";
    EXPECT_EQ(RuntimeUtils::cachePath(url), text);
}

TEST(RuntimeUtils, CachePathHashesTheTextAsGiven) {
    test::TempCache cache;
    const QStringList urls{"https://h/m.zip", "https://h/M.zip", "HTTPS://h/m.zip", "https://h/m.zip/",
                           "https://h/m.zip?x=1", "https://h/m.zip "};
    QSet<QString> names;
    for (const QString& url : urls) {
        const QString name = QFileInfo(QUrl(RuntimeUtils::cachePath(url)).toLocalFile()).fileName();
        // The digest helper's result is dereferenced, so for each of these texts it must hold a
        // value.
        EXPECT_EQ(name, *CommonUtility::sha256Hex(url) + ".cache");
        names.insert(name);
    }
    EXPECT_EQ(names.size(), urls.size());
}

TEST(RuntimeUtils, CachePathSurvivesUnusualFolderNames) {
    test::TempCache cache;
    // Characters that a URL text encodes: the path must come back exactly through QUrl.
    const QString home = cache.root() + QString::fromUtf8("/h\xC3\xA9 %41#?;");
    ASSERT_TRUE(QDir().mkpath(home));
    // Pointing HOME at the odd folder after TempCache is set up moves the cache folder beneath it,
    // which the following checks expect.
    qputenv("HOME", home.toLocal8Bit());
    const QString path = QUrl(RuntimeUtils::cachePath("https://h/m.zip")).toLocalFile();
    EXPECT_TRUE(path.startsWith(home + "/")) << path.toStdString();
    EXPECT_EQ(QFileInfo(path).absolutePath(), QDir(cache.cachePath()).absolutePath());
}

TEST(RuntimeUtils, CachePathFailures) {
    test::TempCache cache;
    QString lone = "https://h/";
    // 0xDC00 alone is an unpaired low surrogate with no UTF-8 form, so no hash can be made; the
    // error message carries the URL text.
    lone += QChar(0xDC00);
    try {
        RuntimeUtils::cachePath(lone);
        ADD_FAILURE() << "hashed a text without UTF-8 form";
    } catch (const EvaluationError& e) {
        EXPECT_EQ(e.errorCase(), EvaluationError::Case::cachingFailure);
        EXPECT_EQ(e.message(), "cannot create hash for url: " + lone);
    }

    // A regular file where the cache folder should go: the folder cannot be made.
    const QString blocked = cache.root() + "/blocked";
    QFile file(blocked);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.close();
    qputenv("HOME", blocked.toLocal8Bit());
    // Both HOME and XDG_CACHE_HOME lead into the plain file, so no candidate cache folder can be
    // created.
    qputenv("XDG_CACHE_HOME", (blocked + "/cache").toLocal8Bit());
    try {
        RuntimeUtils::cachePath("https://h/m.zip");
        ADD_FAILURE() << "named an entry without a cache folder";
    } catch (const EvaluationError& e) {
        EXPECT_EQ(e.errorCase(), EvaluationError::Case::cachingFailure);
        EXPECT_EQ(e.message(), "cache directory is not available");
    }
}
