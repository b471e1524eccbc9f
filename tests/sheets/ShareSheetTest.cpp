/*
 * Tests the share sheet ActivityView, a Multiselect list bound to the caller's own items, and the
 * paths EdgeBorder draws. UrlSink is registered as the desktop handler for https and mailto, so
 * the browser and mail choices are recorded instead of opening anything; the handlers are removed
 * at the end. The share tests follow the presented flag. Setting it shows a fresh dialog, and a
 * choice, a reject or clearing the flag turns it off, after which the dialog is deleted. Pick
 * gives Multiselect items whose identity comes from id(), not from the shown name.
 */
#include "sheets/ActivityView.h"
#include "sheets/EdgeBorder.h"
#include "ui/Multiselect.h"

#include <QClipboard>
#include <QDesktopServices>
#include <QDialog>
#include <QGuiApplication>
#include <QLineEdit>
#include <QListWidget>
#include <QPushButton>
#include <QSignalSpy>
#include <QTest>
#include <QUrlQuery>
#include <gtest/gtest.h>

using namespace quillmarsh;

namespace {

// Receives the URLs the share sheet asks the desktop to open.
class UrlSink : public QObject {
    Q_OBJECT
public:
    // Every URL passed to open, in order of arrival.
    QList<QUrl> opened;
public slots:
    // Named by string in setUrlHandler, so it must stay a slot taking a const QUrl reference.
    void open(const QUrl& url) { opened << url; }
};

} // namespace

TEST(ShareSheet, EachChoiceSharesThenTurnsTheFlagOff) {
    UrlSink sink;
    for (const char* scheme : {"https", "mailto"})
        QDesktopServices::setUrlHandler(QLatin1String(scheme), &sink, "open");
    QWidget host;
    host.show();
    const QUrl link(QStringLiteral("https://example.invalid/snippet?id=42"));
    // Each button gets a fresh ActivityView. Copy and Cancel open no URL, so the sink should see
    // only the browser and mail URLs.
    for (const char* button : {"copyButton", "browserButton", "mailButton", "cancelButton"}) {
        ActivityView share({QVariant(link)}, &host);
        QSignalSpy changes(&share, &ActivityView::presentedChanged);
        share.setPresented(true);
        ASSERT_TRUE(share.presentedDialog());
        QTest::mouseClick(share.presentedDialog()->findChild<QPushButton*>(QLatin1String(button)), Qt::LeftButton);
        EXPECT_FALSE(share.isPresented()) << button;
        // Exactly two changes: on when shown, off after the click.
        EXPECT_EQ(changes.count(), 2);
        // The dialog is removed later, not during the click.
        EXPECT_TRUE(QTest::qWaitFor([&] { return !share.presentedDialog(); }, 2000));
    }
    // Copy puts the link's text on the clipboard.
    EXPECT_EQ(QGuiApplication::clipboard()->text(), link.toString());
    ASSERT_EQ(sink.opened.size(), 2);
    EXPECT_EQ(sink.opened[0], link);
    EXPECT_EQ(sink.opened[1].scheme(), QStringLiteral("mailto"));
    // The mail URL carries the link as its body query item, which is fully decoded here before
    // comparing.
    EXPECT_EQ(QUrlQuery(sink.opened[1]).queryItemValue(QStringLiteral("body"), QUrl::FullyDecoded), link.toString());
    for (const char* scheme : {"https", "mailto"})
        QDesktopServices::unsetUrlHandler(QLatin1String(scheme));
}

TEST(ShareSheet, ClosingTheDialogOrClearingTheFlagEndsTheShowing) {
    QWidget host;
    host.show();
    ActivityView share({QStringLiteral("hello")}, &host);
    share.setPresented(true);
    share.presentedDialog()->reject(); // Esc or the window's close button
    EXPECT_FALSE(share.isPresented());
    share.setPresented(true);
    QPointer<QDialog> dialog = share.presentedDialog();
    ASSERT_TRUE(dialog);
    // Clearing the flag closes the open dialog; the QPointer turns null once the dialog is
    // deleted.
    share.setPresented(false);
    EXPECT_TRUE(QTest::qWaitFor([&] { return !dialog; }, 2000));
    share.setPresented(true); // a fresh dialog for every showing
    EXPECT_TRUE(share.presentedDialog());
    EXPECT_NE(share.presentedDialog(), dialog.data());
}

namespace {

// An item of the caller's list, with its identity under a name of its own.
struct Pick {
    QString key;
    QString name;
    bool isSelected = false;
    // The identity Multiselect matches on: key, not name, so two items may share one key.
    QString id() const { return key; }
};

} // namespace

TEST(ShareSheetParts, MultiselectFiltersCaseSensitivelyAndFlipsInTheCallersList) {
    QList<Pick> items{{QStringLiteral("en"), QStringLiteral("English"), false},
                      {QStringLiteral("fr"), QStringLiteral("French"), true}};
    int changes = 0;
    QList<bool> dressed;
    // The last argument is the starting search text. The dressing callback receives each shown
    // row's selection state.
    Multiselect list(bindSelectable(items, [&] { ++changes; }),
                     [&](QListWidgetItem&, bool selected) { dressed << selected; }, QStringLiteral("Eng"));
    list.show();
    const auto shown = [&] {
        QStringList names;
        for (int i = 0; i < list.list()->count(); ++i)
            names << list.list()->item(i)->text();
        return names;
    };
    EXPECT_EQ(shown(), QStringList{"English"});
    EXPECT_EQ(dressed, QList<bool>{false});
    // The filter is case-sensitive: eng matches nothing.
    list.setSearchText(QStringLiteral("eng"));
    EXPECT_TRUE(shown().isEmpty());
    list.setSearchText(QStringLiteral("Eng"));

    // Clicking a row flips isSelected on the matching item in the caller's own list and calls the
    // change callback once.
    emit list.list()->itemClicked(list.list()->item(0));
    EXPECT_TRUE(items[0].isSelected);
    EXPECT_TRUE(items[1].isSelected); // hidden by the filter, unchanged
    EXPECT_EQ(changes, 1);
    list.setSearchText(QString());
    EXPECT_EQ(shown(), (QStringList{"English", "French"}));
    emit list.list()->itemClicked(list.list()->item(0)); // a second tap on the same row
    EXPECT_FALSE(items[0].isSelected);
    // Clearing the filter redresses the rows: English is now unselected and French is still
    // selected.
    EXPECT_EQ(dressed.mid(dressed.size() - 2), (QList<bool>{false, true}));
}

TEST(ShareSheetParts, MultiselectFlipsTheFirstItemWithTheTappedId) {
    QList<Pick> items{{QStringLiteral("a"), QStringLiteral("One"), false},
                      {QStringLiteral("a"), QStringLiteral("Two"), false}};
    // Both items share the key a. Clicking the second row flips the first item with that key, and
    // both items remain in the list.
    Multiselect list(bindSelectable(items, {}));
    emit list.list()->itemClicked(list.list()->item(1));
    EXPECT_TRUE(items[0].isSelected);
    EXPECT_FALSE(items[1].isSelected);
    EXPECT_EQ(items.size(), 2);
}

TEST(ShareSheetParts, EdgeBorderRectangles) {
    const EdgeBorder border{2, {EdgeBorder::Edge::top, EdgeBorder::Edge::bottom}};
    // At width 2 on a 100 by 40 rect, the top band covers y 0 to 2 and the bottom band y 38 to 40,
    // one subpath each.
    const QPainterPath path = border.path(QRectF(0, 0, 100, 40));
    const auto polygons = path.toSubpathPolygons();
    ASSERT_EQ(polygons.size(), 2);
    EXPECT_EQ(polygons[0].boundingRect(), QRectF(0, 0, 100, 2));
    EXPECT_EQ(polygons[1].boundingRect(), QRectF(0, 38, 100, 2));
    // The trailing band at width 3 on a rect 50 wide starts at 50 − 3 = 47.
    EXPECT_EQ((EdgeBorder{3, {EdgeBorder::Edge::leading, EdgeBorder::Edge::trailing}}.path(QRectF(0, 0, 50, 10))
                   .toSubpathPolygons()[1]
                   .boundingRect()),
              QRectF(47, 0, 3, 10));
    // With no edges the path is empty.
    EXPECT_TRUE((EdgeBorder{2, {}}.path(QRectF(0, 0, 10, 10)).isEmpty()));
}

#include "ShareSheetTest.moc"
