/*
 * Tests ProgramViewModel as a document: the id and default JSON of a new snippet, and a save
 * followed by an open that reproduces the encoded program. It covers the errors for opening a
 * folder, an absent file or undecodable contents, and a failed save into an absent folder. It also
 * checks the order of change signals from setProgram, and how tree-path pushes and pops made on
 * another thread reach the GUI thread's force-update counter. Files live in QTemporaryDir folders
 * and are read and written through the DocumentTestSupport.h helpers.
 */
#include "DocumentTestSupport.h"

#include "core/JsonCoding.h"
#include "document/DocumentFileError.h"
#include "document/ProgramViewModel.h"

#include <QJsonDocument>
#include <QRegularExpression>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <thread>

using namespace quillmarsh;
using namespace quillmarsh::test;

namespace {

TEST(DocumentFileTest, ANewDocumentIsAnEmptyValidSnippet) {
    auto vm = ProgramViewModel::newDocument();
    const Program p = vm->program();
    EXPECT_TRUE(QRegularExpression(QStringLiteral("^[0-9A-F]{8}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{12}$"))
                    .match(p.id)
                    .hasMatch())
        << p.id.toStdString();
    // A second new document gets a different id.
    EXPECT_NE(p.id, ProgramViewModel::newDocument()->program().id);
    EXPECT_FALSE(vm->staticAnalysisError());

    const QJsonObject json = QJsonDocument::fromJson(vm->encodeProgram()).object();
    // QJsonObject::keys returns its keys sorted, so this checks the exact set of six top-level
    // keys.
    EXPECT_EQ(json.keys(), (QStringList{"description", "icon", "id", "statements", "title", "type"}));
    EXPECT_EQ(json.value("icon").toString(), "brain.head.profile");
    EXPECT_EQ(json.value("title").toString(), "New Snippet");
    EXPECT_EQ(json.value("description").toString(), "Description");
    EXPECT_EQ(json.value("type").toString(), "program");
    EXPECT_TRUE(json.value("statements").toArray().isEmpty());
}

TEST(DocumentFileTest, SavesAndOpensTheSnippet) {
    QTemporaryDir dir;
    const QString path = dir.filePath("snippet.quillmarsh");
    Expression block = modelBlock("https://models.test/m.mlmodel");
    auto vm = std::make_unique<ProgramViewModel>(programOf({block}));
    vm->updateTitle("Saved", "updateTitle");
    vm->save(path);
    EXPECT_EQ(readFile(path), vm->snapshot());

    auto reopened = ProgramViewModel::open(path);
    EXPECT_EQ(reopened->encodeProgram(), vm->encodeProgram());
    EXPECT_EQ(reopened->program().title, "Saved");
    // Listing hidden files too shows that saving left no temporary file beside the snapshot.
    EXPECT_EQ(QDir(dir.path()).entryList(QDir::Files | QDir::Hidden), QStringList{"snippet.quillmarsh"});
}

TEST(DocumentFileTest, OpeningASnippetThatFailsTheAnalysisPublishesTheBlockAtOnce) {
    QTemporaryDir dir;
    const QString path = dir.filePath("bad.quillmarsh");
    const Expression bad = invalidFirstBlock();
    writeFile(path, programOf({bad}).toData());
    auto vm = ProgramViewModel::open(path);
    // The analysis result is there as soon as open returns, with no event processing in between,
    // and it names the offending block by its id.
    ASSERT_TRUE(vm->staticAnalysisError());
    EXPECT_EQ(vm->staticAnalysisError()->first.id, bad.id);
}

TEST(DocumentFileTest, OpeningFailures) {
    QTemporaryDir dir;
    try {
        ProgramViewModel::open(dir.path());
        ADD_FAILURE() << "a folder opened";
    } catch (const DocumentFileError& e) {
        EXPECT_EQ(e.code(), DocumentFileError::Code::fileReadCorruptFile);
    }
    try {
        ProgramViewModel::open(dir.filePath("missing"));
        ADD_FAILURE() << "a missing file opened";
    } catch (const DocumentFileError& e) {
        EXPECT_EQ(e.code(), DocumentFileError::Code::fileReadNoSuchFile);
    }
    // Empty contents, well-formed JSON whose id is a number, and non-JSON text all fail while
    // decoding rather than while reading the file.
    for (const QByteArray& contents : {QByteArray(), QByteArray("{\"id\": 3}"), QByteArray("not json")}) {
        writeFile(dir.filePath("broken"), contents);
        EXPECT_THROW(ProgramViewModel::open(dir.filePath("broken")), DecodingError) << contents.toStdString();
    }
}

TEST(DocumentFileTest, SavingIntoAMissingFolderFailsAndLeavesNothing) {
    QTemporaryDir dir;
    auto vm = ProgramViewModel::newDocument();
    EXPECT_THROW(vm->save(dir.filePath("missing/snippet.quillmarsh")), DocumentFileError);
    // An empty folder shows that no subfolder was made and no partial file was written.
    EXPECT_TRUE(QDir(dir.path()).isEmpty());
}

TEST(DocumentFileTest, EveryWriteAnnouncesTheSnippetAndItsAnalysis) {
    auto vm = ProgramViewModel::newDocument();
    QList<QString> order;
    QObject::connect(vm.get(), &ProgramViewModel::programChanged, [&] { order << "program"; });
    QObject::connect(vm.get(), &ProgramViewModel::staticAnalysisErrorChanged, [&] {
        order << QStringLiteral("analysis:%1").arg(vm->staticAnalysisError() ? "error" : "none");
    });
    // Setting an unchanged snippet still emits both signals, and each analysis signal already sees
    // the updated result.
    vm->setProgram(vm->program()); // the same snippet again
    vm->setProgram(programOf({invalidFirstBlock()}));
    EXPECT_EQ(order, (QList<QString>{"program", "analysis:none", "program", "analysis:error"}));
}

TEST(DocumentFileTest, TreePathChangesOffTheGuiThreadBumpTheCounterOncePerChange) {
    auto vm = ProgramViewModel::newDocument();
    EXPECT_FALSE(vm->runningExpression()); // no run
    QSignalSpy counter(vm.get(), &ProgramViewModel::forceUpdateCounterChanged);
    std::thread([&] {
        vm->evaluator()->pushTreePath(vm->program().id);
        vm->evaluator()->popTreePath();
        vm->evaluator()->popTreePath(); // empty: no change, no notice
    }).join();
    // The notices reach the GUI thread through its event loop. The extra wait gives any third
    // notice time to arrive before the final count is checked.
    EXPECT_TRUE(QTest::qWaitFor([&] { return counter.count() == 2; }));
    QTest::qWait(50);
    EXPECT_EQ(vm->forceUpdateCounter(), 2);
}

} // namespace
