/*
 * Tests the evaluator's download-output expression against a real temporary folder. The fixture
 * makes an "out" folder and hooks the context's getDownloadOutputURL to count requests and return
 * that folder. Each test evaluates an expression whose parameter slots say how to save each input,
 * then checks the file names, contents, errors and what was left behind. File names come from a
 * prefix (default "Untitled") plus a counter, with the extension chosen by slot type. The tests
 * also pin path-escape, link and failure behaviour.
 */
#include "EvaluatorTestSupport.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <gtest/gtest.h>

using namespace quillmarsh;
using namespace quillmarsh::test;

namespace {

class DownloadOutputTest : public ::testing::Test {
protected:
    void SetUp() override {
        // An ASSERT in SetUp stops the test before it runs, so each test can rely on the folder
        // existing.
        ASSERT_TRUE(root.isValid());
        ASSERT_TRUE(QDir(root.path()).mkdir(QStringLiteral("out")));
        folder = QDir(root.path()).filePath(QStringLiteral("out"));
        context = EvaluatorContext::create(QStringLiteral("ns"), nullptr, {});
        // The callback reads folder through this on every call, so a test that reassigns folder
        // redirects later requests.
        context->getDownloadOutputURL = [this] {
            ++folderRequests;
            return QUrl::fromLocalFile(folder);
        };
        evaluator = std::make_unique<Evaluator>(context);
    }

    // If prefix is left as nullopt, the evaluator uses its default name.
    Expression download(QList<TypeAnnotion> params, std::optional<QString> prefix = std::nullopt) const {
        Expression e;
        e.type = ASTType::evalDownloadOutputFunctionCallExpression;
        e.params = std::move(params);
        e.fileNamePrefix = std::move(prefix);
        return e;
    }

    // Plain files only, hidden ones included, sorted by name, so the expected lists are written in
    // sorted order.
    QStringList files() const { return QDir(folder).entryList(QDir::Files | QDir::Hidden, QDir::Name); }
    QByteArray contents(const QString& name) const {
        QFile file(QDir(folder).filePath(name));
        // A file that cannot be opened yields a marker, not empty bytes, so a missing file never
        // matches expected empty contents.
        return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray("<missing>");
    }

    EvaluationError failure(const Expression& e, const ValueList& inputs) {
        return errorOf([&] { evaluator->evaluate(e, inputs); });
    }

    QTemporaryDir root;
    QString folder;
    int folderRequests = 0;
    std::shared_ptr<EvaluatorContext> context;
    std::unique_ptr<Evaluator> evaluator;
};

TEST_F(DownloadOutputTest, WritesEachDeclaredValueWithASharedCounter) {
    const QImage p = picture(2), q = picture(5);
    // The fourth input has no slot. It is returned but not written.
    const ValueList inputs{Value("a"), Value(ValueList{Value(p), Value(q)}), Value(5), Value("not declared")};
    const Expression e =
        download({slot(DataType::string), slot(DataType::array, {slot(DataType::image)}), slot(DataType::number)});

    const ValueList out = evaluator->evaluate(e, inputs);

    EXPECT_EQ(out.size(), 4);
    EXPECT_EQ(out[0].text(), QStringLiteral("a"));
    // The counter runs across all slots: the string takes 0 (no suffix), the images take 1 and 2,
    // and the number takes 4. A list uses one number beyond its items, as the empty-list case
    // shows.
    EXPECT_EQ(files(), (QStringList{"Untitled-1.png", "Untitled-2.png", "Untitled-4.txt", "Untitled.txt"}));
    EXPECT_EQ(contents("Untitled.txt"), QByteArray("a"));
    EXPECT_EQ(contents("Untitled-4.txt"), QByteArray("5"));
    QImage read;
    ASSERT_TRUE(read.loadFromData(contents("Untitled-2.png"), "PNG"));
    EXPECT_EQ(read.width(), 5);
}

TEST_F(DownloadOutputTest, NoParamsAsksForTheFolderAndWritesNothing) {
    // The folder is requested once even when nothing is to be written.
    const ValueList out = evaluator->evaluate(download({}), {Value("x")});
    EXPECT_EQ(folderRequests, 1);
    EXPECT_EQ(out.size(), 1);
    EXPECT_TRUE(files().isEmpty());
}

TEST_F(DownloadOutputTest, EmptyListSkipsOneNumber) {
    evaluator->evaluate(download({slot(DataType::array, {slot(DataType::string)}), slot(DataType::string)}),
                        {Value(ValueList{}), Value("x")});
    EXPECT_EQ(files(), QStringList{"Untitled-1.txt"});
}

TEST_F(DownloadOutputTest, NumberSlotWritesTheValueDescriptionAndDataHasNoExtension) {
    // The number slot receives text and writes its description. The data slot gets no extension,
    // and the prefix replaces "Untitled".
    evaluator->evaluate(download({slot(DataType::number), slot(DataType::data)}, QStringLiteral("report")),
                        {Value("not a number"), Value(QByteArray("\x00\x01raw", 5))});
    EXPECT_EQ(files(), (QStringList{"report-1", "report.txt"}));
    EXPECT_EQ(contents("report.txt"), QByteArray("not a number"));
    EXPECT_EQ(contents("report-1"), QByteArray("\x00\x01raw", 5));
}

TEST_F(DownloadOutputTest, PrefixWithMatchingExtensionIsKept) {
    // The extension check ignores case, so "photo.PNG" is not given a second ".png".
    evaluator->evaluate(download({slot(DataType::image)}, QStringLiteral("photo.PNG")), {Value(picture(1))});
    EXPECT_EQ(files(), QStringList{"photo.PNG"});
}

TEST_F(DownloadOutputTest, UnsafePrefixesFallBackToUntitled) {
    // These cover parent references, both separator kinds, a leading dot, dot names, an empty
    // string and an embedded NUL.
    const QStringList unsafe{QStringLiteral("../escaped"), QStringLiteral("a/b"), QStringLiteral("a\\b"),
                             QStringLiteral(".hidden"),   QStringLiteral("."),   QStringLiteral(".."),
                             QString(),                   QStringLiteral("a") + QChar(0) + QStringLiteral("b")};
    for (const QString& prefix : unsafe) {
        SCOPED_TRACE(prefix.toStdString());
        evaluator->evaluate(download({slot(DataType::string)}, prefix), {Value(prefix)});
        // Each run rewrites the same name, so the folder never holds more than one file.
        EXPECT_EQ(files(), QStringList{"Untitled.txt"});
        EXPECT_EQ(contents("Untitled.txt"), prefix.toUtf8());
    }
    // Nothing may appear beside the output folder, which shows that no prefix wrote outside it.
    EXPECT_EQ(QDir(root.path()).entryList(QDir::Files | QDir::Hidden), QStringList{});
}

TEST_F(DownloadOutputTest, SecondRunReplacesTheFirstRunsFiles) {
    const Expression e = download({slot(DataType::string), slot(DataType::string)});
    evaluator->evaluate(e, {Value("one"), Value("two")});
    evaluator->evaluate(e, {Value("three"), Value("four")});
    // No stale files from the first run remain, and each name holds the second run's value.
    EXPECT_EQ(files(), (QStringList{"Untitled-1.txt", "Untitled.txt"}));
    EXPECT_EQ(contents("Untitled.txt"), QByteArray("three"));
    EXPECT_EQ(contents("Untitled-1.txt"), QByteArray("four"));
}

TEST_F(DownloadOutputTest, LinksInTheFolderAreReplacedNeverWrittenThrough) {
    // Planted by another user of the folder: one link to a file elsewhere,
    // one dangling link naming a file outside, one link to a folder.
    const QDir outside(root.path());
    QFile victim(outside.filePath(QStringLiteral("victim")));
    ASSERT_TRUE(victim.open(QIODevice::WriteOnly) && victim.write("keep") == 4);
    victim.close();
    ASSERT_TRUE(outside.mkdir(QStringLiteral("elsewhere")));
    const QDir out(folder);
    ASSERT_TRUE(QFile::link(victim.fileName(), out.filePath(QStringLiteral("Untitled.txt"))));
    ASSERT_TRUE(QFile::link(outside.filePath(QStringLiteral("created")), out.filePath(QStringLiteral("Untitled-1.txt"))));
    ASSERT_TRUE(QFile::link(outside.filePath(QStringLiteral("elsewhere")), out.filePath(QStringLiteral("Untitled-2"))));

    evaluator->evaluate(download({slot(DataType::string), slot(DataType::string), slot(DataType::data)}),
                        {Value("one"), Value("two"), Value(QByteArray("three"))});

    // The links are replaced by regular files. The victim keeps its text, the dangling target is
    // never created and the linked folder stays empty.
    EXPECT_EQ(files(), (QStringList{"Untitled-1.txt", "Untitled-2", "Untitled.txt"}));
    for (const QString& name : files())
        EXPECT_FALSE(QFileInfo(out.filePath(name)).isSymLink()) << name.toStdString();
    EXPECT_EQ(contents("Untitled.txt"), QByteArray("one"));
    EXPECT_EQ(contents("Untitled-1.txt"), QByteArray("two"));
    EXPECT_EQ(contents("Untitled-2"), QByteArray("three"));
    ASSERT_TRUE(victim.open(QIODevice::ReadOnly));
    EXPECT_EQ(victim.readAll(), QByteArray("keep"));
    EXPECT_FALSE(QFileInfo::exists(outside.filePath(QStringLiteral("created"))));
    EXPECT_EQ(QDir(outside.filePath(QStringLiteral("elsewhere"))).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden),
              QStringList{});
}

TEST_F(DownloadOutputTest, ANameTakenByAFolderFailsAndLeavesNothingBehind) {
    // A folder occupying the first name makes the write fail with cachingFailure. No temporary or
    // partial file is left beside it.
    ASSERT_TRUE(QDir(folder).mkdir(QStringLiteral("Untitled.txt")));
    const EvaluationError e = failure(download({slot(DataType::string)}), {Value("x")});
    EXPECT_EQ(e.errorCase(), EvaluationError::Case::cachingFailure);
    EXPECT_TRUE(e.message().startsWith(QStringLiteral("cannot write file to: "))) << e.message().toStdString();
    EXPECT_EQ(QDir(folder).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden),
              QStringList{"Untitled.txt"});
}

TEST_F(DownloadOutputTest, ValuesThatCannotBeSavedFailAndEarlierFilesStay) {
    auto observation = std::make_shared<ClassificationObservation>();
    const QList<std::tuple<TypeAnnotion, Value, QString>> cases{
        {slot(DataType::any), Value("x"), "Type 'Any' cannot be saved"},
        {slot(DataType::array, {slot(DataType::string)}), Value("x"), "Cannot cast item to [Any]"},
        {slot(DataType::array), Value(ValueList{Value("x")}), "Cannot cast item to [Any]"},
        {slot(DataType::string), Value(3), "Cannot cast item to String"},
        {slot(DataType::data), Value("x"), "Cannot cast item to Data"},
        {slot(DataType::image), Value("x"), "Cannot cast item to PNG image"},
        {slot(DataType::image), Value(QImage()), "Cannot cast item to PNG image"},
        {slot(DataType::visionObservation), Value(ValueList{Value(ObservationPtr(observation))}),
         "Type 'visionObservation' cannot be saved"},
        {slot(DataType::textObservation), Value(ValueList{}), "Type 'textObservation' cannot be saved"},
    };
    for (const auto& [bad, value, message] : cases) {
        SCOPED_TRACE(message.toStdString());
        const EvaluationError e =
            failure(download({slot(DataType::string), bad, slot(DataType::string)}), {Value("first"), value, Value("z")});
        EXPECT_EQ(e.errorCase(), EvaluationError::Case::invalidConversion);
        EXPECT_EQ(e.message(), message);
        EXPECT_EQ(files(), QStringList{"Untitled.txt"});
    }
}

TEST_F(DownloadOutputTest, UnwritableFolderFailsWithTheWritersError) {
    // Changing folder here takes effect because the callback reads it on each request. The missing
    // folder must not be created by the write.
    folder = QDir(root.path()).filePath(QStringLiteral("missing"));
    const EvaluationError e = failure(download({slot(DataType::string)}), {Value("x")});
    EXPECT_EQ(e.errorCase(), EvaluationError::Case::cachingFailure);
    EXPECT_TRUE(e.message().startsWith(QStringLiteral("cannot write file to: "))) << e.message().toStdString();
    EXPECT_FALSE(QFileInfo::exists(folder));
}

TEST_F(DownloadOutputTest, FolderThatIsNotLocalIsRefused) {
    // A non-file URL is refused with cachingFailure, and nothing is written to the current
    // directory instead.
    context->getDownloadOutputURL = [] { return QUrl(QStringLiteral("http://127.0.0.1:1/out")); };
    EXPECT_EQ(failure(download({slot(DataType::string)}), {Value("x")}).errorCase(),
              EvaluationError::Case::cachingFailure);
    EXPECT_FALSE(QFileInfo::exists(QDir::current().filePath(QStringLiteral("Untitled.txt"))));
}

TEST_F(DownloadOutputTest, CancelledFolderChoiceAndMissingInputsFail) {
    // An error thrown by the folder callback reaches the caller with its message unchanged.
    context->getDownloadOutputURL = []() -> QUrl { throw EvaluationError::userCancel(QStringLiteral("cancelled")); };
    EXPECT_EQ(failure(download({slot(DataType::string)}), {Value("x")}).message(), QStringLiteral("cancelled"));

    context->getDownloadOutputURL = [this] { return QUrl::fromLocalFile(folder); };
    // Two slots but one input gives mismatchInput, and no file is written before that check.
    EXPECT_EQ(failure(download({slot(DataType::string), slot(DataType::string)}), {Value("x")}).errorCase(),
              EvaluationError::Case::mismatchInput);
    EXPECT_TRUE(files().isEmpty());
}

TEST(DownloadFileName, CounterZeroIsThePrefixAlone) {
    // The counter is added with a hyphen, except counter 0, which leaves the prefix bare.
    EXPECT_EQ(Evaluator::fileName(0, QStringLiteral("Untitled")), QStringLiteral("Untitled"));
    EXPECT_EQ(Evaluator::fileName(1, QStringLiteral("Untitled")), QStringLiteral("Untitled-1"));
    EXPECT_EQ(Evaluator::fileName(12, QStringLiteral("a")), QStringLiteral("a-12"));
}

} // namespace
