/*
 * Drives a DialogInput built on a FormPresenter with real key and mouse events, and checks what
 * the presenter passes to its submit callback. FormFixture builds the presenter from a FormRecord
 * and hooks setOnSubmit so each answer is stored as an (error, form) pair. It then shows the
 * dialog, and the tests find widgets by object name. sampleForm supplies a two-section form
 * holding a text, a choice and a toggle item. Most tests compare the stored answers against a
 * fresh sampleForm with the expected edits applied.
 */
#include "sheets/DialogInput.h"
#include "ui/NavigationBar.h"
#include "script/FormPresenter.h"

#include <QCheckBox>
#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTest>
#include <gtest/gtest.h>

using namespace quillmarsh;

namespace {

// The key is the id with "Key" appended, so "name" gives "nameKey"; val and boolVal default to an
// empty string and false.
FormItemRecord item(const QString& id, InputFieldType type, const QString& val = {}, bool boolVal = false) {
    return FormItemRecord{id, id + QStringLiteral("Key"), std::move(type), val, boolVal};
}

// Only the first section has a header and footer, and the title parameter lets a test pass an
// empty title.
FormRecord sampleForm(const QString& title = QStringLiteral("Order")) {
    // The text item carries boolVal true and the toggle carries val "kept": neither field belongs
    // to its widget, so the submit test can check that both return as sent.
    FormSectionRecord first{QStringLiteral("s1"), QStringLiteral("who"), QStringLiteral("Customer"),
                          QStringLiteral("Used for the receipt"),
                          {item(QStringLiteral("name"), InputFieldType::text(QStringLiteral("Name")),
                                QStringLiteral("Ann"), true)}};
    FormSectionRecord second{QStringLiteral("s2"), QStringLiteral("what"), std::nullopt, std::nullopt,
                           {item(QStringLiteral("size"),
                                 InputFieldType::choice(QStringLiteral("Size"),
                                                            {{QStringLiteral("Small"), QStringLiteral("S")},
                                                             {QStringLiteral("Large"), QStringLiteral("L")}}),
                                 QStringLiteral("S")),
                            item(QStringLiteral("gift"), InputFieldType::toggle(QStringLiteral("Gift wrap")),
                                 QStringLiteral("kept"), false)}};
    return FormRecord{QStringLiteral("f1"), QStringLiteral("order"), title, {first, second}};
}

struct Answer {
    std::optional<EvaluationError> error;
    FormRecord form;
};

// presenter is declared before dialog, so it is built first and the dialog receives a live
// pointer; reordering these members would hand the dialog an unconstructed presenter.
struct FormFixture {
    explicit FormFixture(FormRecord form) : presenter(std::move(form)), dialog(&presenter) {
        // Every answer, submitted or cancelled, appends one entry, so answers.size() counts how
        // many times the presenter answered.
        presenter.setOnSubmit([this](std::optional<EvaluationError> e, const FormRecord& f) { answers.append({e, f}); });
        dialog.resize(600, 700);
        // The dialog is shown so that QTest key and mouse events reach visible widgets.
        dialog.show();
    }
    // Looks the button up by object name and returns null when none matches; callers dereference
    // the result directly.
    QPushButton* button(const char* name) { return dialog.findChild<QPushButton*>(QLatin1String(name)); }

    FormPresenter presenter;
    DialogInput dialog;
    QList<Answer> answers;
};

} // namespace

TEST(FormDialog, SubmitReturnsEditsAndLeavesUnboundAnswersAsSent) {
    FormFixture f(sampleForm());
    auto* text = f.dialog.findChild<QLineEdit*>(QStringLiteral("formText"));
    ASSERT_TRUE(text);
    EXPECT_EQ(text->placeholderText(), QStringLiteral("Name"));
    // Clearing first makes the typed text replace the prefilled "Ann" instead of appending to it.
    text->clear();
    QTest::keyClicks(text, QStringLiteral("Bob"));
    auto* combo = f.dialog.findChild<QComboBox*>(QStringLiteral("formChoice"));
    ASSERT_TRUE(combo);
    EXPECT_EQ(combo->currentText(), QStringLiteral("Small"));
    // Key_Down moves the choice from "Small" to "Large", whose value "L" is what the answer should
    // carry.
    QTest::keyClick(combo, Qt::Key_Down);
    // The toggle starts false, so one click makes its boolVal true.
    QTest::mouseClick(f.dialog.findChild<QCheckBox*>(QStringLiteral("formToggle")), Qt::LeftButton);

    QTest::mouseClick(f.button("submitBarButton"), Qt::LeftButton);

    ASSERT_EQ(f.answers.size(), 1);
    EXPECT_FALSE(f.answers[0].error);
    FormRecord expected = sampleForm();
    expected.sections[0].items[0].val = QStringLiteral("Bob");
    expected.sections[1].items[0].val = QStringLiteral("L");
    expected.sections[1].items[1].boolVal = true;
    EXPECT_EQ(f.answers[0].form, expected); // text's boolVal and toggle's val come back as sent
}

TEST(FormDialog, CancelCarriesTheErrorAndWhatWasTyped) {
    FormFixture f(sampleForm());
    // Nothing is cleared here, so the keystroke appends and the cancelled answer carries "Ann!".
    QTest::keyClicks(f.dialog.findChild<QLineEdit*>(QStringLiteral("formText")), QStringLiteral("!"));
    QTest::mouseClick(f.button("cancelButton"), Qt::LeftButton);
    ASSERT_EQ(f.answers.size(), 1);
    ASSERT_TRUE(f.answers[0].error);
    EXPECT_EQ(f.answers[0].error->fullDescription(), QStringLiteral("userCancel(\"the user canceled form submission\")"));
    EXPECT_EQ(f.answers[0].form.sections[0].items[0].val, QStringLiteral("Ann!"));
}

TEST(FormDialog, OnlyTheFirstPressAnswers) {
    // Each pair is a first and a second press; submit() is then also called directly, and in every
    // case only one answer may be recorded.
    const char* presses[][2] = {{"submitBarButton", "submitBarButton"},
                                {"submitButton", "cancelButton"},
                                {"cancelButton", "submitButton"}};
    for (const auto& pair : presses) {
        FormFixture f(sampleForm());
        QTest::mouseClick(f.button(pair[0]), Qt::LeftButton);
        QTest::mouseClick(f.button(pair[1]), Qt::LeftButton);
        f.presenter.submit(); // also when called directly
        EXPECT_EQ(f.answers.size(), 1) << pair[0] << " then " << pair[1];
        // After the first answer, all three buttons are disabled, whichever button gave that
        // answer.
        for (const char* name : {"submitBarButton", "submitButton", "cancelButton"})
            EXPECT_FALSE(f.button(name)->isEnabled()) << name;
    }
}

TEST(FormDialog, EmptyTitleHidesTheBarButTheFormCanStillBeSubmitted) {
    FormFixture f(sampleForm(QString()));
    // An empty title hides the NavigationBar and its submit button, leaving the in-form
    // submitButton as the way to answer.
    EXPECT_FALSE(f.dialog.findChild<NavigationBar*>()->isVisible());
    QTest::mouseClick(f.button("submitButton"), Qt::LeftButton);
    ASSERT_EQ(f.answers.size(), 1);
    EXPECT_FALSE(f.answers[0].error);
}

TEST(FormDialog, ShowsHeadersAndFootersOnlyWhenPresent) {
    FormFixture f(sampleForm());
    QStringList headers, footers;
    for (auto* label : f.dialog.findChildren<QLabel*>(QStringLiteral("groupedListHeader")))
        headers << label->text();
    for (auto* label : f.dialog.findChildren<QLabel*>(QStringLiteral("groupedListFooter")))
        footers << label->text();
    // The header text is shown upper-cased ("Customer" becomes "CUSTOMER"), and the second
    // section's absent header and footer produce no labels at all.
    EXPECT_EQ(headers, QStringList{QStringLiteral("CUSTOMER")});
    EXPECT_EQ(footers, QStringList{QStringLiteral("Used for the receipt")});
}

TEST(FormDialog, ChoiceNamingNoOptionShowsNoneAndComesBackUnchanged) {
    FormRecord form = sampleForm();
    // "XL" matches neither option value ("S" or "L").
    form.sections[1].items[0].val = QStringLiteral("XL");
    form.sections.append(FormSectionRecord{QStringLiteral("s3"), QStringLiteral("empty"), {}, {},
                                         {item(QStringLiteral("none"),
                                               InputFieldType::choice(QStringLiteral("Nothing"), {}),
                                               QStringLiteral("keep"))}});
    FormFixture f(form);
    const auto combos = f.dialog.findChildren<QComboBox*>(QStringLiteral("formChoice"));
    ASSERT_EQ(combos.size(), 2);
    // An unmatched value leaves the combo with no selection (index -1) and does not fall back to
    // the first option.
    EXPECT_EQ(combos[0]->currentIndex(), -1);
    EXPECT_EQ(combos[1]->count(), 0);
    QTest::mouseClick(f.button("submitButton"), Qt::LeftButton);
    ASSERT_EQ(f.answers.size(), 1);
    // The whole form comes back equal, including "XL" and the empty choice's "keep".
    EXPECT_EQ(f.answers[0].form, form);
}

// With no setOnSubmit handler, a press records no answer and leaves the buttons enabled.
TEST(FormDialog, WithoutHandlerPressesDoNothing) {
    FormPresenter presenter(sampleForm());
    DialogInput dialog(&presenter);
    dialog.show();
    QTest::mouseClick(dialog.findChild<QPushButton*>(QStringLiteral("submitBarButton")), Qt::LeftButton);
    EXPECT_FALSE(presenter.isAnswered());
    EXPECT_TRUE(dialog.findChild<QPushButton*>(QStringLiteral("submitBarButton"))->isEnabled());
}
