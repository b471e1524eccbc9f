/*
 * Tests OperationPickerModel, which filters the builtInOperations catalogue by a search text and
 * hands a chosen template's statement to an optional callback. The visible positions are indices
 * into that catalogue, and the helper below turns them back into descs. Search matching is case
 * sensitive, checks names only, and treats canonically equivalent Unicode as equal. Both add
 * routes give the callback a copy under a new id. quickAdd also emits dismissRequested, while
 * addEdited leaves the picker open.
 */
#include "editor/OperationPickerModel.h"
#include "editor/OperationTemplate.h"

#include <QSignalSpy>
#include <gtest/gtest.h>

using namespace quillmarsh;

namespace {

// Each position indexes builtInOperations, so the list keeps the model's order and assertions can
// compare names directly.
QStringList shownNames(const OperationPickerModel& model) {
    QStringList names;
    for (int position : model.visiblePositions())
        names << builtInOperations().at(position).desc;
    return names;
}

} // namespace

// Against the ten catalogue descs: empty shows all 10; "camera" shows 0 but "Camera" shows 1, so
// case counts; "a" drops only "Printing Result" (9); a single space drops the one-word "Camera"
// and "Download" (8); "image" appears in an intro but in no desc, so it shows 0.
TEST(OperationPickerModelTest, SearchFiltersNamesOnlyCaseSensitively) {
    struct Case {
        QString search;
        int count;
        QStringList excluded;
    };
    const Case cases[] = {
        {"", 10, {}},
        {"camera", 0, {}},
        {"Camera", 1, {}},
        {"a", 9, {"Printing Result"}},
        {" ", 8, {"Camera", "Download"}},
        {"image", 0, {}},
    };
    OperationPickerModel model;
    // One model serves every row, so each setSearchText must replace the previous filter rather
    // than narrow it further.
    for (const Case& c : cases) {
        model.setSearchText(c.search);
        const QStringList names = shownNames(model);
        EXPECT_EQ(names.size(), c.count) << c.search.toStdString();
        for (const QString& name : c.excluded)
            EXPECT_FALSE(names.contains(name)) << name.toStdString();
    }
    // Clearing the search must bring back every template in catalogue order, not just the last
    // filtered set.
    model.setSearchText("Camera");
    EXPECT_EQ(shownNames(model), QStringList{"Camera"});
    model.setSearchText("");
    QStringList all;
    for (const OperationTemplate& t : builtInOperations())
        all << t.desc;
    EXPECT_EQ(shownNames(model), all);
}

// composed holds é as one code point, decomposed holds e plus a combining acute; both argument
// orders match, while "caf" fails against "Café Photo" on the capital C.
TEST(OperationPickerModelTest, CanonicallyEquivalentTextsMatch) {
    const QString composed = QString::fromUtf8("Caf\u00e9 Photo");
    const QString decomposed = QString::fromUtf8("Cafe\u0301");
    EXPECT_TRUE(OperationPickerModel::matches(composed, decomposed));
    EXPECT_TRUE(OperationPickerModel::matches(decomposed + " x", QString::fromUtf8("Caf\u00e9")));
    EXPECT_FALSE(OperationPickerModel::matches(composed, "caf"));
}

// Two quickAdds of template 3 must yield ids that differ from each other and from the catalogue's
// own, with one dismissRequested per call.
TEST(OperationPickerModelTest, QuickAddGivesFreshBlockIdsAndKeepsEverythingElse) {
    QList<Expression> added;
    OperationPickerModel model("", [&](const Expression& e) { added << e; });
    QSignalSpy dismissed(&model, &OperationPickerModel::dismissRequested);
    model.quickAdd(3);
    model.quickAdd(3);
    ASSERT_EQ(added.size(), 2);
    EXPECT_EQ(dismissed.count(), 2);
    const Expression& original = builtInOperations().at(3).statement;
    EXPECT_NE(added[0].id, added[1].id);
    EXPECT_NE(added[0].id, original.id);
    // e is a copy, so its id can be overwritten; with the ids equal the JSON must match the
    // template's, showing that only the id changed.
    for (Expression e : added) {
        e.id = original.id;
        EXPECT_EQ(e.toJson(), original.toJson());
    }
}

// With no callback nothing can be added, yet quickAdd still emits dismissRequested; addEdited
// emits nothing, so the count is one.
TEST(OperationPickerModelTest, WithoutCallbackAddsNothingButStillDismisses) {
    OperationPickerModel model;
    QSignalSpy dismissed(&model, &OperationPickerModel::dismissRequested);
    model.quickAdd(0);
    model.addEdited(builtInOperations().at(0).statement);
    EXPECT_EQ(dismissed.count(), 1);
}

// addEdited never dismisses, gives each call a new id, and passes the edited fields on, here
// printOptions.
TEST(OperationPickerModelTest, EditorRouteAddsUnderAFreshIdEachTimeAndStaysOpen) {
    QList<Expression> added;
    OperationPickerModel model("", [&](const Expression& e) { added << e; });
    QSignalSpy dismissed(&model, &OperationPickerModel::dismissRequested);
    Expression edited = builtInOperations().at(9).statement;
    edited.printOptions = PrintOptions::all;
    model.addEdited(edited);
    model.addEdited(edited);
    ASSERT_EQ(added.size(), 2);
    EXPECT_EQ(dismissed.count(), 0);
    EXPECT_NE(added[0].id, added[1].id);
    EXPECT_EQ(added[1].printOptions, PrintOptions::all);
}
