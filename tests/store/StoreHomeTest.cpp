/*
 * Tests the store's home, search, tabs and download button against the store run by
 * StoreScreenTest, or against a ScriptedHttpPeer. SnippetCenter shows recommendations in a pager
 * above cards for the programs. StoreSearchView sends one search per burst of typing and notes
 * when the store cut a search short. SnippetStoreView holds both views as tabs, each with a model
 * of its own. DownloadButton saves into a documents folder the tests set. It closes the dialog
 * holding it once a transfer starts, and reports failures in the log and as alerts over the
 * window.
 */
#include "StoreScreenTestSupport.h"
#include "support/GtestWait.h"
#include "online/AuthenticationViewModel.h"
#include "online/StoreProgramClient.h"
#include "online/SnippetCenterViewModel.h"
#include "store/DownloadButton.h"
#include "store/SnippetCardForProgram.h"
#include "store/SnippetCenter.h"
#include "store/SnippetCenterRecommendationView.h"
#include "store/SnippetRecommendedCard.h"
#include "store/SnippetStoreView.h"
#include "store/StoreSearchView.h"

#include <QApplication>
#include "support/LogCapture.h"

#include "ui/Palette.h"

#include <QLabel>
#include <QMessageBox>
#include "support/ScriptedHttpPeer.h"
#include <QPainter>
#include <QLayout>
#include <QToolButton>
#include <QLineEdit>
#include <QPushButton>
#include <QTabWidget>
#include <QTest>

using namespace quillmarsh;
using namespace quillmarsh::test;

namespace {

class StoreHomeTest : public StoreScreenTest {};

TEST_F(StoreHomeTest, AFreshModelStartsAtRetryAndAnEmptyStoreLoadsNoCards) {
    SnippetCenterViewModel model;
    LoadCounter loads(model);
    SnippetCenter home(&model);
    EXPECT_EQ(home.state(), "retry"); // a fresh model, before the first showing
    QString whileLoading;
    // The state is recorded only when loading starts, which catches the "loading" screen between
    // "retry" and the result.
    QObject::connect(&model, &SnippetCenterViewModel::isLoadingChanged, &home, [&] {
        if (model.isLoading())
            whileLoading = home.state();
    });
    home.resize(900, 700);
    home.show();
    WAIT_FOR(loads.settled());
    EXPECT_EQ(whileLoading, "loading");
    // The model keeps a first empty list: the loaded screen, with nothing in it.
    EXPECT_EQ(home.state(), "loaded");
    EXPECT_TRUE(home.titleLabel()->isVisible());
    EXPECT_TRUE(home.cards().isEmpty());
    EXPECT_EQ(home.recommendationView()->pageCount(), 0);
}

TEST_F(StoreHomeTest, ShowsRecommendationsAndNewestProgramsAsCards) {
    QStringList ids;
    // Five programs are imported and the first three recommended, so there are five cards and
    // three pages.
    for (int i = 1; i <= 5; ++i)
        ids << importProgram(QStringLiteral("Snippet %1").arg(i));
    for (int i = 0; i < 3; ++i)
        recommend(ids[i]);

    SnippetCenterViewModel model;
    SnippetCenter home(&model);
    home.resize(900, 700);
    home.show();
    WAIT_EQ(home.state(), QString("loaded"));
    EXPECT_TRUE(home.titleLabel()->isVisible());
    EXPECT_TRUE(home.closeButton()->isVisible());
    ASSERT_EQ(home.cards().size(), 5);
    // Only the last card has a bottom margin of 20, which leaves space below the list.
    EXPECT_EQ(home.cards().last()->layout()->contentsMargins().bottom(), 20);
    EXPECT_EQ(home.cards().first()->layout()->contentsMargins().bottom(), 0);

    SnippetCenterRecommendationView* pager = home.recommendationView();
    ASSERT_EQ(pager->pageCount(), 3);
    // Each pager item is 80 pixels narrower than the pager.
    EXPECT_EQ(pager->itemSize().width(), pager->width() - 80);
    // One page per step, never past the ends.
    for (int expected : {1, 2, 2}) {
        QTest::keyClick(pager, Qt::Key_Right);
        EXPECT_EQ(pager->page(), expected);
    }
    // Covers come from the image host, for the cards on screen.
    WAIT_EQ(pager->card(2)->coverPhase(), QString("image"));

    // A card's author comes from the profile lookup.
    WAIT_EQ(home.cards().first()->authorName(), QString("examples"));
}

TEST_F(StoreHomeTest, RetryFetchesOnlyTheMissingListOnceTheServiceIsBack) {
    recommend(importProgram(QStringLiteral("Only one")));
    store->stop();

    SnippetCenterViewModel model;
    LoadCounter loads(model);
    SnippetCenter home(&model);
    home.show();
    WAIT_FOR(loads.settled());
    ASSERT_EQ(home.state(), "retry");

    // A new store process over the same data folder still holds the program. Its base URL is new,
    // so both URL variables are set again before Retry.
    store = std::make_unique<StoreProcess>(StoreProcess::Options{data.path(), {}, {}, {}});
    ASSERT_FALSE(store->baseUrl().isEmpty());
    qputenv("QUILLMARSH_REST_URL", store->baseUrl().toString().toUtf8());
    qputenv("QUILLMARSH_IMAGE_URL", store->baseUrl().toString().toUtf8() + "/images/");
    home.retryButton()->click();
    WAIT_EQ(home.state(), QString("loaded"));
    ASSERT_EQ(home.cards().size(), 1);
    EXPECT_EQ(home.cards().first()->program().programTitle, "Only one");
}

TEST_F(StoreHomeTest, ABurstOfTypingSendsOneSearchWithTheFinalText) {
    importProgram(QStringLiteral("Receipt reader"));
    importProgram(QStringLiteral("Photo sorter"));
    SnippetCenterViewModel model;
    LoadCounter searches(model);
    StoreSearchView search(&model);
    search.show();
    WAIT_EQ(search.state(), QString("results"));
    // Showing the view searches once, with the empty text.
    EXPECT_EQ(searches.started(), 1); // the showing searched with the empty text
    EXPECT_EQ(search.cards().size(), 2);

    // Seven key presses set the model's text at once, yet only one more search follows, once the
    // debounce has passed.
    QTest::keyClicks(search.searchField(), "Receipt");
    EXPECT_EQ(model.programSearchTest(), "Receipt");
    WAIT_FOR(searches.settled(2));
    WAIT_EQ(search.state(), QString("results"));
    ASSERT_EQ(search.cards().size(), 1);
    EXPECT_EQ(search.cards().first()->program().programTitle, "Receipt reader");
    // Waiting twice the debounce shows that no late search trails the typing.
    QTest::qWait(StoreSearchView::debounceMs * 2);
    EXPECT_EQ(searches.started(), 2);

    // Nothing found: an empty list, not "Retry".
    search.searchField()->clear();
    QTest::keyClicks(search.searchField(), "zzz");
    WAIT_FOR(searches.settled(3));
    WAIT_EQ(search.state(), QString("results"));
    EXPECT_TRUE(search.cards().isEmpty());
}

// A search the store cut short says so above what it found; an empty page
// never stands for "nothing found" then.
TEST_F(StoreHomeTest, ASearchTheStoreCutShortSaysSoAboveItsCards) {
    ScriptedHttpPeer peer;
    peer.setScript([](const ScriptedHttpPeer::Request& r) {
        // Only the text "aaaa" gets searchCut, so the note must appear for it and hide again for
        // "zzz".
        if (r.queryValue(QStringLiteral("searchText")) == QStringLiteral("aaaa"))
            return ScriptedHttpPeer::Response::json(R"({"code":200,"data":[],"searchCut":true})");
        return ScriptedHttpPeer::Response::json(R"({"code":200,"data":[]})");
    });
    qputenv("QUILLMARSH_REST_URL", peer.baseUrl().toUtf8());
    SnippetCenterViewModel model;
    LoadCounter searches(model);
    StoreSearchView search(&model);
    search.show();
    WAIT_FOR(searches.settled(1));
    WAIT_EQ(search.state(), QString("results"));
    EXPECT_FALSE(search.cutNote()->isVisible());

    QTest::keyClicks(search.searchField(), "aaaa");
    WAIT_FOR(searches.settled(2));
    WAIT_EQ(search.state(), QString("results"));
    EXPECT_TRUE(search.cards().isEmpty());
    EXPECT_TRUE(search.cutNote()->isVisible());
    EXPECT_TRUE(search.cutNote()->text().startsWith("Only the newest snippets were searched"));

    search.searchField()->clear();
    QTest::keyClicks(search.searchField(), "zzz");
    WAIT_FOR(searches.settled(3));
    EXPECT_FALSE(search.cutNote()->isVisible());
}

TEST_F(StoreHomeTest, TheStoreTabsHaveModelsOfTheirOwn) {
    SnippetStoreView store;
    // Different model pointers mean a search cannot change the home tab's lists.
    EXPECT_NE(store.snippetCenter()->viewModel(), store.searchView()->viewModel());
    EXPECT_EQ(store.tabs()->count(), 2);
    EXPECT_EQ(store.tabs()->tabText(0), "Snippet Center");
    EXPECT_EQ(store.tabs()->tabText(1), "Search");
}

TEST_F(StoreHomeTest, TheSearchTabTakesTheKeyboardWhenChosen) {
    SnippetStoreView store;
    store.show();
    store.activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(&store));
    store.tabs()->setCurrentIndex(1);
    // Choosing the tab hands the focus to the search field, so typing needs no click first.
    WAIT_FOR(store.searchView()->searchField()->hasFocus());
    QTest::keyClicks(QApplication::focusWidget(), "Receipt");
    EXPECT_EQ(store.searchView()->searchField()->text(), "Receipt");
}

TEST_F(StoreHomeTest, CardMoreOpensTheDescriptionAndItsCloseLeavesTheStoreOpen) {
    importProgram(QStringLiteral("Long one"), QStringLiteral("# Heading\n\n**bold** text"));
    QWidget window;
    window.resize(1000, 700);
    window.show();
    SnippetStoreView* store = SnippetStoreView::present(&window);
    // The QPointer shows whether closing the description also closed or deleted the store.
    QPointer<SnippetStoreView> alive(store);
    store->tabs()->setCurrentIndex(1);
    WAIT_EQ(store->searchView()->cards().size(), 1);
    SnippetCardForProgram* card = store->searchView()->cards().first();
    card->moreButton()->click();
    WAIT_FOR(card->sheet() && card->sheet()->isVisible());
    EXPECT_EQ(card->sheetType(), SnippetCardForProgram::SnippetCardForProgramType::markdownPreview);
    card->sheet()->closeButton()->click();
    // After the sheet's close button, the card has no sheet type.
    WAIT_FOR(!card->sheetType());
    EXPECT_TRUE(alive && alive->isVisible());
    store->close();
}

// The description's text pixels that lie where the card's "More" button is drawn.
int descriptionPixelsUnderMore(SnippetCardForProgram* card) {
    // Maps the More button's origin into the label's coordinates by subtracting the two origins,
    // both taken relative to the card.
    QLabel* label = card->descriptionLabel();
    const QImage text = label->grab().toImage();
    const QPoint origin = card->moreButton()->mapTo(card, QPoint(0, 0)) - label->mapTo(card, QPoint(0, 0));
    const QRect more(origin, card->moreButton()->size());
    // The label's top-left pixel is taken as the background colour, so any other colour there
    // counts as text.
    const QRgb background = text.pixel(0, 0);
    int covered = 0;
    // The loops clamp the button's rectangle to the grabbed image, so a button outside the label
    // counts 0.
    for (int y = qMax(0, more.top()); y <= qMin(text.height() - 1, more.bottom()); ++y)
        for (int x = qMax(0, more.left()); x <= qMin(text.width() - 1, more.right()); ++x)
            covered += text.pixel(x, y) != background;
    return covered;
}

TEST_F(StoreHomeTest, TheCardsMoreButtonCoversNoDescriptionText) {
    // Six repeats need more than three lines, two repeats fit in fewer, and "Two words" is short.
    // Each is checked at widths 420, 700 and 1100.
    const QString words = QStringLiteral("A description long enough to need more than three lines on a card. ");
    importProgram(QStringLiteral("Long one"), words.repeated(6));
    importProgram(QStringLiteral("Two lines"), words.repeated(2).trimmed());
    importProgram(QStringLiteral("Short one"), QStringLiteral("Two words"));
    SnippetCenterViewModel model;
    SnippetCenter home(&model);
    home.show();
    WAIT_EQ(home.cards().size(), 3);
    for (const int width : {420, 700, 1100}) {
        home.resize(width, 900);
        QCoreApplication::processEvents();
        for (SnippetCardForProgram* card : home.cards()) {
            SCOPED_TRACE(card->program().programTitle.toStdString() + " at " + std::to_string(width));
            EXPECT_EQ(descriptionPixelsUnderMore(card), 0);
            // Lines are split on '\n', so the label's text carries its own line breaks, three at
            // most.
            const QStringList lines = card->descriptionLabel()->text().split(QLatin1Char('\n'));
            EXPECT_LE(lines.size(), 3);
            // Every line shown is whole: none is cut by the box's height.
            QLabel* label = card->descriptionLabel();
            // A height of 10000 keeps the wrap from being cut by height, so the rectangle is the
            // full size the text needs.
            const QRect needed = label->fontMetrics().boundingRect(
                QRect(QPoint(0, 0), QSize(label->contentsRect().width(), 10000)), Qt::AlignLeft | Qt::AlignTop,
                label->text());
            EXPECT_LE(needed.height(), label->contentsRect().height());
            EXPECT_LE(needed.width(), label->contentsRect().width());
            // What is shown is the description's start, cut at most once, at its end.
            QString shown = lines.join(QLatin1Char(' '));
            // A trailing U+2026 ellipsis is removed. The description is simplified so that its
            // whitespace matches the lines joined with single spaces.
            if (shown.endsWith(QChar(0x2026)))
                shown.chop(1);
            EXPECT_TRUE(card->program().programDescription.simplified().startsWith(shown.trimmed()))
                << shown.toStdString();
        }
    }
}

TEST_F(StoreHomeTest, MissingCoverEndsInRetryWhichFetchesTheSameAddressAgain) {
    // The store has no cover named "no-such-cover", so each fetch fails, and Retry must ask for
    // the same address again.
    SnippetRecommendedCard card(QStringLiteral("no-such-cover"), QStringLiteral("photo"), QStringLiteral("T"),
                                QStringLiteral("D"), QStringLiteral("key"));
    card.show();
    WAIT_EQ(card.coverPhase(), QString("retry"));
    EXPECT_EQ(card.status(), SnippetRecommendedCard::LoadingStatus::failure);
    const QUrl first = card.coverAddress();
    card.retryButton()->click();
    WAIT_EQ(card.coverPhase(), QString("retry")); // failed again
    EXPECT_EQ(card.coverAddress(), first);
    EXPECT_TRUE(first.toString().startsWith(store->baseUrl().toString() + "/images/"));
}

// The text of the alert shown over the window now; empty when there is none.
QString alertText(QWidget& window) {
    for (QMessageBox* alert : window.findChildren<QMessageBox*>())
        if (alert->isVisible())
            return alert->text();
    return {};
}

class DownloadButtonTest : public StoreScreenTest {
protected:
    // The documents folder is a fresh temporary directory, so an empty folder shows that nothing
    // was written.
    QTemporaryDir documents;
    QList<QUrl> opened;
    void prepare(DownloadButton& button) {
        button.model()->setDocumentsFolder(documents.path());
        // The opener only records each URL it is given instead of opening the folder, so tests can
        // count the calls.
        button.model()->setFolderOpener([this](const QUrl& url) { opened << url; });
    }
    // The button of the only card of the store's search, the store presented
    // over `window`; null (a failure) when no card came.
    DownloadButton* searchCardButton(QWidget& window, QPointer<SnippetStoreView>& store) {
        store = SnippetStoreView::present(&window);
        store->tabs()->setCurrentIndex(1);
        // On timeout, the failure is recorded and null is returned, so the caller's ASSERT_TRUE
        // stops the test.
        if (!QTest::qWaitFor([&] { return store->searchView()->cards().size() == 1; }, 30000)) {
            ADD_FAILURE() << "the search shows no card";
            return nullptr;
        }
        DownloadButton* button = store->searchView()->cards().first()->downloadButton();
        prepare(*button);
        return button;
    }
    // A button alone in a dialog over `window`.
    DownloadButton* buttonInDialog(QWidget& window, const QString& name, const QString& key, QPointer<QDialog>& dialog) {
        dialog = new QDialog(&window);
        // The dialog deletes itself on close, so the caller's QPointer turns null when the dialog
        // closes.
        dialog->setAttribute(Qt::WA_DeleteOnClose);
        auto* button = new DownloadButton(name, key, false, dialog);
        prepare(*button);
        dialog->show();
        return button;
    }
};

TEST_F(DownloadButtonTest, SavesUnderTheGivenNameOrTheKeyWithTheDocumentExtension) {
    // With a name, the file is the name plus the extension; with none, it is the download key plus
    // the extension.
    const QString ext = ProgramViewModel::preferredFilenameExtension().value_or("unknown");
    EXPECT_EQ(DownloadButton(QStringLiteral("My snippet"), "K1", false).fileName(), "My snippet." + ext);
    EXPECT_EQ(DownloadButton(std::nullopt, "K1", true).fileName(), "K1." + ext);
    DownloadButton idle(std::nullopt, "K1", true);
    // An idle button is drawn fully filled and shows the down arrow.
    EXPECT_EQ(idle.fillFraction(), 1.0);
    EXPECT_EQ(idle.symbolName(), "arrow.down");
}

TEST(DownloadButtonLook, TheFillCoversTheLeadingFractionOverTheTrack) {
    for (double fraction : {0.0, 0.25, 1.0}) {
        QImage image(200, 40, QImage::Format_ARGB32);
        image.fill(Qt::transparent);
        QPainter painter(&image);
        // Paints into 200x40 and samples row 20. At 0.25 the fill ends at x = 50, so 30 and 45 are
        // blue and 60, 100 and 170 gray. At 0 all samples are gray, and at 1.0 all are blue.
        DownloadButton::paintGrowing(&painter, QRectF(0, 0, 200, 40), fraction);
        painter.end();
        for (int x : {30, 45, 60, 100, 170}) {
            const QColor expected = x < 200 * fraction ? Palette::color("blue") : Palette::color("gray");
            EXPECT_EQ(image.pixelColor(x, 20).rgb(), expected.rgb()) << "fraction " << fraction << " at x " << x;
        }
    }
}

TEST_F(DownloadButtonTest, ADownloadClosesTheStoreDialogHoldingTheButtonAndFillsTheFile) {
    importProgram(QStringLiteral("Fetched"));
    QWidget window;
    window.show();
    // A second dialog of the same window must stay open, so only the dialog holding the button
    // closes.
    QDialog other(&window); // another dialog of the window stays
    other.show();
    QPointer<SnippetStoreView> alive;
    DownloadButton* button = searchCardButton(window, alive);
    ASSERT_TRUE(button);
    StoreProgramClient* model = button->model();
    QPointer<StoreProgramClient> modelAlive(model);
    QTest::mouseClick(button, Qt::LeftButton);
    // The store view is deleted once the transfer starts, before the file arrives.
    WAIT_FOR(!alive); // closed (and deleted) once the transfer started
    EXPECT_TRUE(other.isVisible());
    // The transfer goes on without the button; its model goes once it ends.
    WAIT_FOR(QFile::exists(QDir(documents.path()).filePath("Fetched." +
                                                              ProgramViewModel::preferredFilenameExtension().value())));
    // The button's model is deleted after the transfer ends, and the folder opener was called
    // exactly once.
    WAIT_FOR(!modelAlive);
    EXPECT_EQ(opened.size(), 1);
}

TEST_F(DownloadButtonTest, AFailedDownloadIsLoggedToTheConsoleAndClosesTheDialog) {
    LogCapture log;
    QWidget window;
    window.show();
    QPointer<QDialog> alive;
    // The store has no program under "no-such-key", so the download fails and the dialog still
    // closes.
    buttonInDialog(window, QStringLiteral("x"), QStringLiteral("no-such-key"), alive)->click();
    WAIT_FOR(!alive);
    bool logged = false;
    for (const auto& r : log.records())
        logged |= r.label == "Authentication" && r.message == "failed to download for: no-such-key" &&
                  r.metadata.value("showInConsole") == "true";
    EXPECT_TRUE(logged);
    // The window says so too, with the store's reason.
    WAIT_FOR(!alertText(window).isEmpty());
    EXPECT_TRUE(alertText(window).startsWith("“x.quillmarsh” could not be downloaded: error when creating program: "))
        << alertText(window).toStdString();
}

// With the store gone, a card's download tells the window that it failed and why.
TEST_F(DownloadButtonTest, AStoreThatStoppedIsToldInAnAlertOverTheWindow) {
    importProgram(QStringLiteral("Fetched"));
    QWidget window;
    window.show();
    QPointer<SnippetStoreView> alive;
    DownloadButton* button = searchCardButton(window, alive);
    ASSERT_TRUE(button);
    // The store stops after the card is shown, so the click gets a refused connection.
    store->stop();
    QTest::mouseClick(button, Qt::LeftButton);
    WAIT_FOR(!alive);
    WAIT_FOR(!alertText(window).isEmpty());
    EXPECT_EQ(alertText(window), "“Fetched.quillmarsh” could not be downloaded: Connection refused");
    // A failed download writes no file and opens no folder.
    EXPECT_TRUE(QDir(documents.path()).isEmpty());
    EXPECT_TRUE(opened.isEmpty());
}

// The store closes once the transfer has started: a transfer that fails after
// that is told over the window the store was opened from.
TEST_F(DownloadButtonTest, ATransferThatFailsAfterTheStoreClosedIsToldOverTheWindow) {
    ScriptedHttpPeer peer;
    // The peer gives a downloadUrl on itself for "/rest/programBinary" and a 404 page for every
    // other path, so the file fetch fails after the dialog has closed.
    peer.setScript([&peer](const ScriptedHttpPeer::Request& r) {
        if (r.path() == "/rest/programBinary")
            return ScriptedHttpPeer::Response::json(R"({"code":200,"data":{"downloadUrl":")" +
                                                    peer.baseUrl().toUtf8() + R"(/files/doc"}})");
        return ScriptedHttpPeer::Response{404, "<html>Not found</html>", "text/html",
                                          ScriptedHttpPeer::Response::Mode::complete, "Not Found"};
    });
    qputenv("QUILLMARSH_REST_URL", peer.baseUrl().toUtf8());
    QWidget window;
    window.show();
    QPointer<QDialog> alive;
    DownloadButton* button = buttonInDialog(window, QStringLiteral("Mine"), QStringLiteral("DK"), alive);
    QPointer<StoreProgramClient> model(button->model());
    button->click();
    WAIT_FOR(!alive); // the transfer started
    WAIT_FOR(!model);
    WAIT_FOR(!alertText(window).isEmpty());
    // The alert carries the status and its reason phrase.
    EXPECT_EQ(alertText(window), "“Mine.quillmarsh” could not be downloaded: the server answered 404 Not Found");
    EXPECT_TRUE(QDir(documents.path()).isEmpty());

    // A store that answers with pages of words: the alert shows their start.
    for (QMessageBox* alert : window.findChildren<QMessageBox*>())
        alert->close();
    // The 100,000-character message is sent to check how long the alert's reason may be.
    const QByteArray words(100'000, 'w');
    peer.setScript([&words](const ScriptedHttpPeer::Request&) {
        return ScriptedHttpPeer::Response::json(R"({"code":500,"error":{"message":")" + words + R"("}})");
    });
    buttonInDialog(window, QStringLiteral("Mine"), QStringLiteral("DK"), alive)->click();
    WAIT_FOR(!alertText(window).isEmpty());
    // The reason is cut to 400 characters: the 29 of "error when creating program: " plus 371 'w',
    // then an ellipsis.
    EXPECT_EQ(alertText(window), "“Mine.quillmarsh” could not be downloaded: error when creating program: " +
                                     QString(400 - 29, 'w') + "…");
}

} // namespace
