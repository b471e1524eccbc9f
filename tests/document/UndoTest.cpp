/*
 * Checks that each `ProgramViewModel` edit given a `QUndoStack` adds one step under its action
 * name, and that undo and redo put back whole snapshots of the program, compared as the bytes of
 * `encodeProgram`. The fixture builds a view model over blocks a, b, c bound to its own stack.
 * Each edit takes the stack explicitly; given none, it applies without recording. Further tests
 * cover moves and ids that change nothing, unrecorded `setProgram` writes, a random mix of edits
 * checked against a model of the stack, and how much heap each step keeps.
 */
#include "DocumentTestSupport.h"

#include "document/ProgramViewModel.h"
#include "support/Sanitizers.h"

#include <QRandomGenerator>
#include <QSignalSpy>
#include <QUndoStack>
#include <malloc.h>
#include <vector>
#if defined(QUILLMARSH_UNDER_ASAN)
// The sanitizer's allocator counts the heap; GCC ships no header for it.
extern "C" size_t __sanitizer_get_current_allocated_bytes();
#endif

using namespace quillmarsh;
using namespace quillmarsh::test;

namespace {

// Only the id and type are set; the tests tell blocks apart by id alone, and the same id may
// appear more than once.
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
    // `stack` is declared before `vm`, so it is built first and its address is valid when `vm`
    // takes it; it is also destroyed after `vm`.
    UndoTest() : vm(programOf({block("a"), block("b"), block("c")}), &stack) {}

    QStringList order() const { return ids(vm.program()); }

    QUndoStack stack;
    ProgramViewModel vm;
};

// `applied` checks that the edit took effect, so a later byte match cannot pass on an edit that
// did nothing.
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
        // Clearing the stack and then resetting the program directly leaves exactly one step once
        // the edit runs, which the count check below relies on.
        stack.clear();
        vm.setProgram(programOf({block("a"), block("b"), block("c")}));
        // Comparing encoded bytes covers the whole program, not only the field the edit touched.
        const QByteArray before = vm.encodeProgram();

        c.edit(vm, &stack);
        ASSERT_TRUE(c.applied(vm.program()));
        const QByteArray after = vm.encodeProgram();
        ASSERT_EQ(stack.count(), 1);
        EXPECT_EQ(stack.undoText(), c.actionName);

        for (int round = 0; round < 2; ++round) { // undo and redo alternate without limit
            stack.undo();
            EXPECT_EQ(vm.encodeProgram(), before);
            // After an undo the step's name moves from `undoText` to `redoText`.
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
    // `setProgram` records no step; the undo below must still discard this description along with
    // the title edit.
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
    // The spy is attached after the first analysis, so a count of 2 means exactly one new analysis
    // for the undo and one for the redo.
    QSignalSpy analyses(&vm, &ProgramViewModel::staticAnalysisErrorChanged);
    stack.undo();
    EXPECT_FALSE(vm.staticAnalysisError());
    stack.redo();
    EXPECT_TRUE(vm.staticAnalysisError());
    EXPECT_EQ(analyses.count(), 2);
}

TEST_F(UndoTest, MovesThatCannotHappenChangeNothingAndRegisterNothing) {
    QSignalSpy writes(&vm, &ProgramViewModel::programChanged);
    // These are the boundary cases: the first block moved up, the last moved down, unknown ids,
    // and indices below zero or one past the end of three blocks.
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
    // `setClean` marks the current index; any new step would move the index and make the stack
    // unclean.
    stack.setClean();
    QSignalSpy writes(&vm, &ProgramViewModel::programChanged);
    vm.updateId("published", "updateId", &stack);
    // This one step is the first `updateId`; the repeat with the same id added none.
    EXPECT_EQ(stack.count(), 1);
    EXPECT_TRUE(stack.isClean());
    EXPECT_EQ(writes.count(), 0);
}

TEST_F(UndoTest, ASwapWritesTwiceAndOneUndoRestoresTheOrder) {
    QList<QStringList> seen;
    QObject::connect(&vm, &ProgramViewModel::programChanged, [&] { seen << order(); });
    vm.moveDown(block("a"), &stack);
    // Moving a down swaps indices 0 and 1 in two writes: a goes to index 1, giving {a, a, c}; then
    // b goes to index 0, giving {b, a, c}. Observers see the intermediate state.
    EXPECT_EQ(seen, (QList<QStringList>{{"a", "a", "c"}, {"b", "a", "c"}}));
    stack.undo();
    EXPECT_EQ(order(), (QStringList{"a", "b", "c"}));

    seen.clear();
    vm.swapExpression(1, 1, &stack); // with itself: two writes, one step
    EXPECT_EQ(seen.size(), 2);
    // Pushing after an undo drops the redo step, so the count stays at 1.
    EXPECT_EQ(stack.count(), 1); // replaces the undone step
    EXPECT_EQ(stack.undoText(), "swapExpression");
}

TEST_F(UndoTest, RemovingASharedIdRemovesEveryMatchAndUndoBringsThemBack) {
    vm.setProgram(programOf({block("x"), block("a"), block("x")}));
    // Both blocks with id x go, wherever they stand, and one undo brings both back in their
    // places.
    vm.removeExpression(block("x"), "addExpresion", &stack);
    EXPECT_EQ(order(), QStringList{"a"});
    stack.undo();
    EXPECT_EQ(order(), (QStringList{"x", "a", "x"}));
}

TEST_F(UndoTest, UpdatingAnUnknownBlockWritesNothingYetRegistersAStep) {
    QSignalSpy writes(&vm, &ProgramViewModel::programChanged);
    const QByteArray before = vm.encodeProgram();
    // No block has this id, so nothing is written, but a step is still pushed; undoing it leaves
    // the bytes unchanged.
    vm.updateExpression(block("unknown"), "addExpresion", &stack);
    EXPECT_EQ(writes.count(), 0);
    EXPECT_EQ(stack.count(), 1);
    stack.undo();
    EXPECT_EQ(vm.encodeProgram(), before);
}

TEST_F(UndoTest, WithoutAnUndoManagerEditsApplyAndNothingIsRecorded) {
    // With no stack passed, `moveUp` takes d from index 3 to index 2, which gives a, b, d, c.
    vm.addExpression(block("d"), "addExpresion");
    vm.moveUp(block("d"));
    vm.updateTitle("T", "updateTitle");
    EXPECT_EQ(order(), (QStringList{"a", "b", "d", "c"}));
    EXPECT_EQ(vm.program().title, "T");
    EXPECT_EQ(stack.count(), 0);
    EXPECT_EQ(vm.undoStack(), &stack);
}

// Random edits, recorded or not, mixed with undo and redo: every step puts
// back exactly the snippet as it was when the step was taken, as a stack of
// whole copies would.
TEST_F(UndoTest, StepsRestoreWholeSnapshotsThroughAnyMixOfEdits) {
    // The fixed seed makes the 400 steps the same on every run.
    QRandomGenerator random(27);
    std::vector<QByteArray> undone;   // what each undo must give, newest last
    std::vector<QByteArray> redone;   // what each redo must give
    int nextId = 0;
    const auto anyBlock = [&] {
        const QStringList present = order();
        // The id "none" is used on an empty program, so moves, removals and updates aim at an
        // unknown block.
        return block(present.isEmpty() ? QStringLiteral("none") : present[random.bounded(int(present.size()))]);
    };
    for (int step = 0; step < 400; ++step) {
        SCOPED_TRACE(step);
        // Values 0 to 7 are edits, 8 and 9 undo, and 10 and 11 redo.
        const int action = random.bounded(12);
        // Three edits in four go to the stack; the others are applied unrecorded, like the direct
        // writes in case 7.
        const bool recorded = random.bounded(4) != 0;
        QUndoStack* manager = recorded ? &stack : nullptr;
        const QByteArray before = vm.encodeProgram();
        switch (action) {
        // `nextId` keeps every added block's id unique.
        case 0: vm.addExpression(block(QStringLiteral("n%1").arg(nextId++)), "addExpresion", manager); break;
        case 1: vm.removeExpression(anyBlock(), "addExpresion", manager); break;
        case 2: {
            Expression changed = anyBlock();
            changed.fileNamePrefix = QStringLiteral("p%1").arg(step);
            vm.updateExpression(changed, "addExpresion", manager);
            break;
        }
        case 3: vm.moveUp(anyBlock(), manager); break;
        case 4: vm.moveDown(anyBlock(), manager); break;
        case 5: vm.updateTitle(QStringLiteral("t%1").arg(step), "updateTitle", manager); break;
        case 6: vm.updateId(QStringLiteral("i%1").arg(step), "updateId", manager); break;
        case 7: { // a view writing the snippet directly
            Program direct = vm.program();
            direct.description = QStringLiteral("d%1").arg(step);
            if (!direct.statements.isEmpty())
                direct.statements.removeLast();
            direct.statements << block(QStringLiteral("n%1").arg(nextId++));
            vm.setProgram(direct);
            break;
        }
        case 8: case 9:
            if (!undone.empty()) {
                stack.undo();
                EXPECT_EQ(vm.encodeProgram(), undone.back());
                // A redo of this step must give back the program as it was just before this undo,
                // unrecorded writes included.
                redone.push_back(before);
                undone.pop_back();
            }
            // `continue` skips the bookkeeping below, which is only for edits.
            continue;
        default:
            if (!redone.empty()) {
                stack.redo();
                EXPECT_EQ(vm.encodeProgram(), redone.back());
                undone.push_back(before);
                redone.pop_back();
            }
            continue;
        }
        // A model entry is added only when the edit pushed exactly one step at the top. Recorded
        // edits that pushed nothing and unrecorded edits leave the model as it was. Clearing
        // `redone` mirrors the stack dropping its redo steps on a push.
        if (recorded && stack.count() == stack.index() && size_t(stack.index()) == undone.size() + 1) {
            undone.push_back(before);
            redone.clear();
        }
        // Both invariants tie the model to the stack: undo steps below the index, redo steps above
        // it.
        ASSERT_EQ(size_t(stack.index()), undone.size());
        ASSERT_EQ(size_t(stack.count() - stack.index()), redone.size());
    }
}

// Heap in use now, as the allocator counts it.
size_t heapInUse() {
#if defined(QUILLMARSH_UNDER_ASAN)
    return __sanitizer_get_current_allocated_bytes();
#else
    // `uordblks` is the number of bytes glibc's allocator has handed out and not yet taken back.
    return mallinfo2().uordblks;
#endif
}

TEST(UndoMemoryTest, AStepHoldsWhatTheEditChangedNotTheWholeSnippet) {
    QList<Expression> blocks;
    for (int i = 0; i < 5000; ++i)
        blocks << block(QStringLiteral("b%1").arg(i));
    QUndoStack stack;
    ProgramViewModel vm(programOf(blocks), &stack);
    // This warm-up edit is left out of the measurement.
    vm.moveDown(block("b10"), &stack); // the first edit may settle one-off allocations
    const size_t before = heapInUse();
    constexpr int kEdits = 40;
    for (int i = 0; i < kEdits; ++i) {
        // Odd rounds move b2001, b2003 and so on down one place each; even rounds set the title.
        // The moved blocks are two apart, so no move touches another's block.
        if (i % 2)
            vm.moveDown(block(QStringLiteral("b%1").arg(2000 + i)), &stack);
        else
            vm.updateTitle(QStringLiteral("Title %1").arg(i), "updateTitle", &stack);
    }
    // The expected count is the measured edits plus the warm-up.
    ASSERT_EQ(stack.count(), kEdits + 1);
    const double keptPerEdit = (double(heapInUse()) - double(before)) / kEdits;
    // A copy of this snippet's block list takes about 2 MB.
    EXPECT_LT(keptPerEdit, 10 * 1024) << "bytes kept per undoable edit";
    // Round 39 moved b2039 from index 2039 to 2040; undoing that round puts it back.
    EXPECT_EQ(vm.program().statements[2040].id, "b2039");
    stack.undo();
    EXPECT_EQ(vm.program().statements[2039].id, "b2039");
}

TEST(UndoStackTest, ADocumentWithoutAWindowStackKeepsItsOwn) {
    // Built with no stack, the view model still gives a non-null `undoStack`, and that stack
    // records edits passed to it.
    ProgramViewModel vm(Program{});
    ASSERT_NE(vm.undoStack(), nullptr);
    vm.updateTitle("T", "updateTitle", vm.undoStack());
    vm.undoStack()->undo();
    EXPECT_EQ(vm.program().title, "New Snippet");
}

} // namespace
