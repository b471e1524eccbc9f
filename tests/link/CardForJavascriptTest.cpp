/*
 * Drives CardForJavascript on screen against a paired EditorLinkPeer. It checks the mode and
 * pack-size labels, the link row as the pairing and the CardForJavascriptViewModel poller change,
 * what Open posts to /edition, error logging and the help sheet. It also runs a full round trip
 * through BlockEditorView and ProgramView into an undo stack. CardOnScreen builds a poller that
 * polls every 40 ms, and a card whose edit callback records each call into edits. Save Change on
 * the card only hands the edit to its callback; in the block editor, the document changes only
 * when the editor's own save button is pressed.
 */
#include "LinkTestSupport.h"

#include "blocks/BlockEditorView.h"
#include "blocks/MarkdownHelpSheet.h"
#include "document/ProgramViewModel.h"
#include "editor/ProgramView.h"
#include "ui/SheetDialog.h"
#include "editor/UIBlockSection.h"
#include "link/CardForJavascript.h"
#include "link/EditorLinkingButton.h"
#include "support/LogCapture.h"
#include "support/TempCache.h"

#include <QComboBox>
#include <QLabel>
#include <QPushButton>
#include <QToolButton>
#include <QUndoStack>

using namespace quillmarsh;
using namespace quillmarsh::test;

namespace {

// Builds a JavaScript-call block whose code is always "old code", with an optional pack and edit
// mode; the defaults leave both empty.
Expression javascriptBlock(std::optional<QByteArray> pack = std::nullopt,
                           std::optional<CodeEditMode> mode = std::nullopt) {
    Expression e;
    e.type = ASTType::evalJavascriptCoreFunctionCallExpression;
    e.code = QByteArray("old code");
    e.codePack = std::move(pack);
    e.editMode = mode;
    return e;
}

// Records one call of the card's edit callback, with its arguments in the order mode, code, pack.
struct Edit {
    std::optional<CodeEditMode> mode;
    std::optional<QByteArray> code;
    std::optional<QByteArray> pack;
};

// A card on screen over its own link and poller.
struct CardOnScreen : PairedLink {
    // Members are initialised in declaration order after the PairedLink base, so the manager, log
    // and poller exist before the card receives pointers to them. The card is destroyed first. The
    // callback captures this to append to edits.
    explicit CardOnScreen(Expression e = javascriptBlock(QByteArray("block-pack")))
        : poller(&manager, nullptr, std::chrono::milliseconds(40)),
          card(std::move(e), [this](auto mode, auto code, auto pack) { edits.append({mode, code, pack}); }, &manager,
               &poller) {
        // The URL source points the card's linking button at this peer's port rather than the
        // default pairing port.
        card.linkingButton()->setPairingURLSource([this] { return ConnectionManager::pairingURL(peer.port()); });
        card.resize(560, 260);
        card.show();
    }
    // Visibility is judged relative to the card, so the result reflects whether the card has shown
    // or hidden that widget.
    bool shown(QWidget* w) const { return w->isVisibleTo(&card); }
    LogCapture log;
    CardForJavascriptViewModel poller;
    QList<Edit> edits;
    CardForJavascript card;
};

} // namespace

TEST(CardForJavascript, ShowsModeAndPackSize) {
    struct Case {
        std::optional<QByteArray> pack;
        std::optional<CodeEditMode> mode;
        QString size;
        QString modeText;
    };
    // A missing pack and an empty pack both read "Empty". A missing mode reads the same as vscode.
    // The picker is disabled in every case.
    const QList<Case> cases = {
        {std::nullopt, std::nullopt, "Empty", "Visual Studio Code"},
        {QByteArray(), CodeEditMode::inPlace, "Empty", "In Place"},
        {QByteArray("x"), CodeEditMode::vscode, "1 Bytes", "Visual Studio Code"},
        {QByteArray(12345, 'z'), std::nullopt, "12345 Bytes", "Visual Studio Code"},
    };
    // Each case builds its own link, poller and card, so no state carries over between cases.
    for (const Case& c : cases) {
        CardOnScreen s(javascriptBlock(c.pack, c.mode));
        EXPECT_EQ(s.card.packSizeLabel()->text(), c.size);
        EXPECT_EQ(s.card.modePicker()->currentText(), c.modeText);
        EXPECT_FALSE(s.card.modePicker()->isEnabled());
    }
}

TEST(CardForJavascript, LinkRowFollowsTheLinkAndThePoller) {
    CardOnScreen s;
    // With the card on screen, the poller is already listening before any pairing.
    EXPECT_TRUE(s.poller.isListening());
    EXPECT_EQ(s.card.openButton()->text(), QStringLiteral("Not Connected"));
    EXPECT_FALSE(s.card.openButton()->isEnabled());
    EXPECT_FALSE(s.shown(s.card.resultIndicator()));
    EXPECT_FALSE(s.shown(s.card.saveChangeButton()));
    EXPECT_TRUE(s.shown(s.card.linkingButton()));

    // Paired through the card's own button.
    QTest::mouseClick(s.card.linkingButton(), Qt::LeftButton);
    // Pairing completes asynchronously, so the test waits on the manager instead of checking
    // straight after the click.
    ASSERT_TRUE(waitFor([&] { return s.manager.isConnected(); }));
    EXPECT_EQ(s.card.openButton()->text(), QStringLiteral("Open in VSCode"));
    EXPECT_TRUE(s.card.openButton()->isEnabled());
    EXPECT_FALSE(s.shown(s.card.linkingButton()));

    // A result waits: the indicator; once pulled, "Save Change" with what it saves.
    s.peer.setCodePack("pulled-pack");
    s.peer.setCompilationResult("pulled code");
    s.peer.setCompilationResultReady(true);
    // The indicator shows while a result waits, then gives way to Save Change once the poller
    // holds it; each step checks that only one of the two is shown.
    ASSERT_TRUE(waitFor([&] { return s.shown(s.card.resultIndicator()); }));
    EXPECT_FALSE(s.shown(s.card.saveChangeButton()));
    ASSERT_TRUE(waitFor([&] { return s.shown(s.card.saveChangeButton()); }));
    EXPECT_FALSE(s.shown(s.card.resultIndicator()));
    EXPECT_TRUE(s.shown(s.card.reviewLabel()));
    EXPECT_EQ(s.card.reviewLabel()->text(), CardForJavascript::reviewText(QByteArray("pulled code")));
    // "pulled code" is 11 bytes long, so the review text carries that size followed by the SHA-256
    // digest.
    EXPECT_TRUE(s.card.reviewLabel()->text().contains(QStringLiteral("11 bytes, SHA-256 ")));

    // The held pack survives an unpairing and can still be saved.
    s.manager.disconnect();
    EXPECT_EQ(s.card.openButton()->text(), QStringLiteral("Not Connected"));
    EXPECT_TRUE(s.shown(s.card.saveChangeButton()));
    EXPECT_TRUE(s.shown(s.card.linkingButton()));
    QTest::mouseClick(s.card.saveChangeButton(), Qt::LeftButton);
    ASSERT_EQ(s.edits.size(), 1);
    // The card passes vscode with the pulled code and pack, then clears the held pack and hides
    // Save Change.
    EXPECT_EQ(s.edits[0].mode, CodeEditMode::vscode);
    EXPECT_EQ(s.edits[0].code, QByteArray("pulled code"));
    EXPECT_EQ(s.edits[0].pack, QByteArray("pulled-pack"));
    EXPECT_EQ(s.poller.holdingCodePack(), std::nullopt);
    EXPECT_FALSE(s.shown(s.card.saveChangeButton()));

    // Leaving the screen stops the poller and drops anything held.
    s.poller.setHoldingCodePack(QByteArray("p"));
    s.card.hide();
    EXPECT_FALSE(s.poller.isListening());
    EXPECT_EQ(s.poller.holdingCodePack(), std::nullopt);
}

TEST(CardForJavascript, OpenSendsTheHeldPackOrTheBlocksOwn) {
    struct Case {
        std::optional<QByteArray> blockPack;
        std::optional<QByteArray> held;
        std::optional<QByteArray> sent;
    };
    // The held pack is sent only when present and non-empty. An empty held pack falls back to the
    // block's own pack, and with neither the form has no parts.
    const QList<Case> cases = {
        {QByteArray("block"), std::nullopt, QByteArray("block")},
        {QByteArray("block"), QByteArray("held"), QByteArray("held")},
        {QByteArray("block"), QByteArray(), QByteArray("block")},
        {std::nullopt, std::nullopt, std::nullopt},
    };
    for (const Case& c : cases) {
        CardOnScreen s(javascriptBlock(c.blockPack));
        // pair returns an empty string on success.
        ASSERT_EQ(s.pair(), QString());
        s.poller.setHoldingCodePack(c.held);
        s.card.refresh();
        QTest::mouseClick(s.card.openButton(), Qt::LeftButton);
        // Open posts asynchronously, so the test waits until the peer has counted exactly one
        // /edition request.
        ASSERT_TRUE(waitFor([&] { return s.peer.count("POST", QStringLiteral("/edition")) == 1; }));
        ASSERT_TRUE(s.peer.editionBodyValid());
        if (c.sent) {
            ASSERT_EQ(s.peer.editionParts().size(), 1);
            EXPECT_EQ(s.peer.editionParts()[0].data, *c.sent);
        } else {
            EXPECT_TRUE(s.peer.editionParts().isEmpty());
        }
    }
}

TEST(CardForJavascript, FailedOpenIsLogged) {
    CardOnScreen s;
    // With no pairing the start fails. The failure is logged under JSEdit at error level with
    // showInConsole set to true.
    s.card.startEditing();
    ASSERT_TRUE(waitFor([&] { return !s.log.records(QStringLiteral("JSEdit")).isEmpty(); }));
    bool found = false;
    for (const auto& r : s.log.records(QStringLiteral("JSEdit"))) {
        if (r.level == LogLevel::error) {
            EXPECT_EQ(r.message, QStringLiteral("fail to start editting: not connected for starting edition"));
            EXPECT_EQ(r.metadata.value(QStringLiteral("showInConsole")), QStringLiteral("true"));
            found = true;
        }
    }
    EXPECT_TRUE(found);
}

TEST(CardForJavascript, HelpSheetOpensAndCloses) {
    CardOnScreen s;
    QTest::mouseClick(s.card.helpButton(), Qt::LeftButton);
    // The sheet is created as a child of the card, and its first QToolButton serves as the close
    // control.
    auto* help = s.card.findChild<MarkdownHelpSheet*>();
    ASSERT_TRUE(help);
    EXPECT_TRUE(help->isVisible());
    auto* close = help->findChild<QToolButton*>();
    ASSERT_TRUE(close);
    QTest::mouseClick(close, Qt::LeftButton);
    // Removal is awaited, so it may happen after the click returns.
    EXPECT_TRUE(waitFor([&] { return !s.card.findChild<MarkdownHelpSheet*>(); }));
}

TEST(CardForJavascript, PulledCodeIsSavedIntoTheBlockAsOneUndoStep) {
    TempCache cache;
    PairedLink link;
    CardForJavascriptViewModel poller(&link.manager, nullptr, std::chrono::milliseconds(40));
    // With the factory replaced, the block editor builds its card over this test's link and
    // poller. The factory is cleared at the end so that later tests get the default.
    BlockEditorView::installFactories();
    BlockEditorView::setJavascriptCardFactory([&](const Expression& e, BlockEditorView::JavascriptEditCallback cb) {
        return new CardForJavascript(e, std::move(cb), &link.manager, &poller);
    });
    const Expression block = javascriptBlock(QByteArray("block-pack"), CodeEditMode::inPlace);
    QUndoStack undo;
    Program program;
    program.statements = {block};
    ProgramViewModel document(program, &undo);
    ProgramView screen(&document, &undo);
    screen.resize(900, 760);
    screen.show();
    // The editor view appears through the event loop, so events are processed and the visible
    // BlockEditorView is picked among all views in the window.
    screen.blockSection()->openEditor(document.program().statements.at(0));
    QCoreApplication::processEvents();
    BlockEditorView* editor = nullptr;
    for (auto* view : screen.window()->findChildren<BlockEditorView*>())
        if (view->isVisible())
            editor = view;
    ASSERT_TRUE(editor);
    auto* card = qobject_cast<CardForJavascript*>(editor->settingsCard());
    ASSERT_TRUE(card);
    // "block-pack" is 10 bytes.
    EXPECT_EQ(card->packSizeLabel()->text(), QStringLiteral("10 Bytes"));

    ASSERT_EQ(link.pair(), QString());
    QTest::mouseClick(card->openButton(), Qt::LeftButton);
    ASSERT_TRUE(waitFor([&] { return link.peer.count("POST", QStringLiteral("/edition")) == 1; }));
    // The edition is posted under the block's id and carries the block's own pack.
    EXPECT_EQ(link.peer.editionUuid(), block.id);
    EXPECT_EQ(link.peer.editionParts().value(0).data, QByteArray("block-pack"));

    link.peer.setCodePack("edited-pack");
    link.peer.setCompilationResult("compiled()");
    link.peer.setCompilationResultReady(true);
    ASSERT_TRUE(waitFor([&] { return card->saveChangeButton()->isVisibleTo(card); }));
    // No downloaded temporary file is left once the result has been pulled.
    EXPECT_EQ(link.tempFiles(), QStringList());
    QTest::mouseClick(card->saveChangeButton(), Qt::LeftButton);
    // "edited-pack" is 11 bytes. The card shows it straight after Save Change, before the editor
    // saves.
    EXPECT_EQ(card->packSizeLabel()->text(), QStringLiteral("11 Bytes")) << "the card shows the saved pack";
    // Opening the code again sends the saved pack, not the block's old one.
    QTest::mouseClick(card->openButton(), Qt::LeftButton);
    ASSERT_TRUE(waitFor([&] { return link.peer.count("POST", QStringLiteral("/edition")) == 2; }));
    EXPECT_EQ(link.peer.editionParts().value(0).data, QByteArray("edited-pack"));
    // The editor applies the edit after the current event.
    QTest::qWait(20);
    // Save Change on the card has not yet touched the document; only the editor's save button
    // records the edit.
    EXPECT_EQ(undo.count(), 0);
    QTest::mouseClick(editor->saveButton(), Qt::LeftButton);
    ASSERT_TRUE(waitFor([&] { return undo.count() == 1; }));

    const Expression saved = document.program().statements.at(0);
    EXPECT_EQ(saved.code, QByteArray("compiled()"));
    EXPECT_EQ(saved.codePack, QByteArray("edited-pack"));
    // The edit mode stays inPlace, as the block had it.
    EXPECT_EQ(saved.editMode, CodeEditMode::inPlace);
    // A single undo restores both the code and the pack, so the edit was one undo step.
    undo.undo();
    EXPECT_EQ(document.program().statements.at(0).code, QByteArray("old code"));
    EXPECT_EQ(document.program().statements.at(0).codePack, QByteArray("block-pack"));
    BlockEditorView::setJavascriptCardFactory({});
}
