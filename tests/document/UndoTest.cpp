#include "DocumentTestSupport.h"

#include "document/ProgramViewModel.h"

#include <QSignalSpy>
#include <QUndoStack>

using namespace quillmarsh;
using namespace quillmarsh::test;

namespace {

Expression block(const QString& id) {
    Expression e;
    e.id = id;
    e.type = ASTType::printFunctionCallExpression;
    return e;
}

QStringList ids(const Program& p) {
    QStringList out;
    for (const Expression& e : p.statements)
        out << e.id;
    return out;
}

class UndoTest : public ::testing::Test {
protected:
    UndoTest() : vm(programOf({block("a"), block("b"), block("c")}), &stack) {}

    QStringList order() const { return ids(vm.program()); }

    QUndoStack stack;
    ProgramViewModel vm;
};

struct EditCase {
    const char* name;
    std::function<void(ProgramViewModel&, QUndoStack*)> edit;
    QString actionName;
    std::function<bool(const Program&)> applied;
};

TEST_F(UndoTest, EveryEditUndoesAndRedoesUnderItsActionName) {
    Expression changedB = block("b");
    changedB.fileNamePrefix = QStringLiteral("changed");
    const QList<EditCase> cases{
        {"add", [](ProgramViewModel& m, QUndoStack* s) { m.addExpression(block("d"), "addExpresion", s); }, "addExpresion",
         [](const Program& p) { return ids(p) == QStringList{"a", "b", "c", "d"}; }},
        {"update", [&](ProgramViewModel& m, QUndoStack* s) { m.updateExpression(changedB, "addExpresion", s); },
         "addExpresion", [](const Program& p) { return p.statements[1].fileNamePrefix == QStringLiteral("changed"); }},
        {"remove", [](ProgramViewModel& m, QUndoStack* s) { m.removeExpression(block("b"), "addExpresion", s); },
         "addExpresion", [](const Program& p) { return ids(p) == QStringList{"a", "c"}; }},
        {"icon", [](ProgramViewModel& m, QUndoStack* s) { m.updateIcon("star", "updateIcon", s); }, "updateIcon",
         [](const Program& p) { return p.icon == "star"; }},
        {"title", [](ProgramViewModel& m, QUndoStack* s) { m.updateTitle("T", "updateTitle", s); }, "updateTitle",
         [](const Program& p) { return p.title == "T"; }},
        {"description", [](ProgramViewModel& m, QUndoStack* s) { m.updateDescription("D", "updateDesc", s); },
         "updateDesc", [](const Program& p) { return p.description == "D"; }},
        {"id", [](ProgramViewModel& m, QUndoStack* s) { m.updateId("published", "updateId", s); }, "updateId",
         [](const Program& p) { return p.id == "published"; }},
        {"move up", [](ProgramViewModel& m, QUndoStack* s) { m.moveUp(block("b"), s); }, "swapExpression",
         [](const Program& p) { return ids(p) == QStringList{"b", "a", "c"}; }},
        {"move down", [](ProgramViewModel& m, QUndoStack* s) { m.moveDown(block("b"), s); }, "swapExpression",
         [](const Program& p) { return ids(p) == QStringList{"a", "c", "b"}; }},
        {"swap", [](ProgramViewModel& m, QUndoStack* s) { m.swapExpression(0, 2, s); }, "swapExpression",
         [](const Program& p) { return ids(p) == QStringList{"c", "b", "a"}; }},
    };
    for (const EditCase& c : cases) {
        SCOPED_TRACE(c.name);
        stack.clear();
        vm.setProgram(programOf({block("a"), block("b"), block("c")}));
        const QByteArray before = vm.encodeProgram();

        c.edit(vm, &stack);
        ASSERT_TRUE(c.applied(vm.program()));
        const QByteArray after = vm.encodeProgram();
        ASSERT_EQ(stack.count(), 1);
        EXPECT_EQ(stack.undoText(), c.actionName);

        for (int round = 0; round < 2; ++round) { // undo and redo alternate without limit
            stack.undo();
            EXPECT_EQ(vm.encodeProgram(), before);
            EXPECT_EQ(stack.redoText(), c.actionName);
            stack.redo();
            EXPECT_EQ(vm.encodeProgram(), after);
        }
    }
}

TEST_F(UndoTest, UndoingRestoresTheWholeSnippetIncludingLaterUnrecordedChanges) {
    vm.updateTitle("T", "updateTitle", &stack);
    Program direct = vm.program();
    direct.description = "written through a binding";
    vm.setProgram(direct);
    stack.undo();
    EXPECT_EQ(vm.program().description, "Description");
    EXPECT_EQ(vm.program().title, "New Snippet");
    stack.redo(); // the redo step holds the snippet as it was when undone
    EXPECT_EQ(vm.program().description, "written through a binding");
}

TEST_F(UndoTest, UndoAndRedoReRunTheAnalysis) {
    vm.setProgram(programOf({}));
    vm.addExpression(invalidFirstBlock(), "addExpresion", &stack);
    ASSERT_TRUE(vm.staticAnalysisError());
    QSignalSpy analyses(&vm, &ProgramViewModel::staticAnalysisErrorChanged);
    stack.undo();
    EXPECT_FALSE(vm.staticAnalysisError());
    stack.redo();
    EXPECT_TRUE(vm.staticAnalysisError());
    EXPECT_EQ(analyses.count(), 2);
}

TEST_F(UndoTest, MovesThatCannotHappenChangeNothingAndRegisterNothing) {
    QSignalSpy writes(&vm, &ProgramViewModel::programChanged);
    vm.moveUp(block("a"), &stack);
    vm.moveDown(block("c"), &stack);
    vm.moveUp(block("unknown"), &stack);
    vm.moveDown(block("unknown"), &stack);
    vm.swapExpression(-1, 0, &stack);
    vm.swapExpression(0, -1, &stack);
    vm.swapExpression(0, 3, &stack);
    EXPECT_EQ(stack.count(), 0);
    EXPECT_EQ(writes.count(), 0);
    EXPECT_EQ(order(), (QStringList{"a", "b", "c"}));
}

TEST_F(UndoTest, GivingTheSnippetTheIdItHasRegistersNothing) {
    // Publishing a store entry again answers with its own id: the document stays clean.
    vm.updateId("published", "updateId", &stack);
    stack.setClean();
    QSignalSpy writes(&vm, &ProgramViewModel::programChanged);
    vm.updateId("published", "updateId", &stack);
    EXPECT_EQ(stack.count(), 1);
    EXPECT_TRUE(stack.isClean());
    EXPECT_EQ(writes.count(), 0);
}

TEST_F(UndoTest, ASwapWritesTwiceAndOneUndoRestoresTheOrder) {
    QList<QStringList> seen;
    QObject::connect(&vm, &ProgramViewModel::programChanged, [&] { seen << order(); });
    vm.moveDown(block("a"), &stack);
    EXPECT_EQ(seen, (QList<QStringList>{{"a", "a", "c"}, {"b", "a", "c"}}));
    stack.undo();
    EXPECT_EQ(order(), (QStringList{"a", "b", "c"}));

    seen.clear();
    vm.swapExpression(1, 1, &stack); // with itself: two writes, one step
    EXPECT_EQ(seen.size(), 2);
    EXPECT_EQ(stack.count(), 1); // replaces the undone step
    EXPECT_EQ(stack.undoText(), "swapExpression");
}

TEST_F(UndoTest, RemovingASharedIdRemovesEveryMatchAndUndoBringsThemBack) {
    vm.setProgram(programOf({block("x"), block("a"), block("x")}));
    vm.removeExpression(block("x"), "addExpresion", &stack);
    EXPECT_EQ(order(), QStringList{"a"});
    stack.undo();
    EXPECT_EQ(order(), (QStringList{"x", "a", "x"}));
}

TEST_F(UndoTest, UpdatingAnUnknownBlockWritesNothingYetRegistersAStep) {
    QSignalSpy writes(&vm, &ProgramViewModel::programChanged);
    const QByteArray before = vm.encodeProgram();
    vm.updateExpression(block("unknown"), "addExpresion", &stack);
    EXPECT_EQ(writes.count(), 0);
    EXPECT_EQ(stack.count(), 1);
    stack.undo();
    EXPECT_EQ(vm.encodeProgram(), before);
}

TEST_F(UndoTest, WithoutAnUndoManagerEditsApplyAndNothingIsRecorded) {
    vm.addExpression(block("d"), "addExpresion");
    vm.moveUp(block("d"));
    vm.updateTitle("T", "updateTitle");
    EXPECT_EQ(order(), (QStringList{"a", "b", "d", "c"}));
    EXPECT_EQ(vm.program().title, "T");
    EXPECT_EQ(stack.count(), 0);
    EXPECT_EQ(vm.undoStack(), &stack);
}

TEST(UndoStackTest, ADocumentWithoutAWindowStackKeepsItsOwn) {
    ProgramViewModel vm(Program{});
    ASSERT_NE(vm.undoStack(), nullptr);
    vm.updateTitle("T", "updateTitle", vm.undoStack());
    vm.undoStack()->undo();
    EXPECT_EQ(vm.program().title, "New Snippet");
}

} // namespace
