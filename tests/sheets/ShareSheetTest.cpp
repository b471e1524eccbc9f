#include "sheets/ActivityView.h"
#include "sheets/EdgeBorder.h"
#include "sheets/Multiselect.h"

#include <QClipboard>
#include <QDesktopServices>
#include <QDialog>
#include <QGuiApplication>
#include <QLineEdit>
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
    QList<QUrl> opened;
public slots:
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
    for (const char* button : {"copyButton", "browserButton", "mailButton", "cancelButton"}) {
        ActivityView share({QVariant(link)}, &host);
        QSignalSpy changes(&share, &ActivityView::presentedChanged);
        share.setPresented(true);
        ASSERT_TRUE(share.presentedDialog());
        QTest::mouseClick(share.presentedDialog()->findChild<QPushButton*>(QLatin1String(button)), Qt::LeftButton);
        EXPECT_FALSE(share.isPresented()) << button;
        EXPECT_EQ(changes.count(), 2);
        EXPECT_TRUE(QTest::qWaitFor([&] { return !share.presentedDialog(); }, 2000));
    }
    EXPECT_EQ(QGuiApplication::clipboard()->text(), link.toString());
    ASSERT_EQ(sink.opened.size(), 2);
    EXPECT_EQ(sink.opened[0], link);
    EXPECT_EQ(sink.opened[1].scheme(), QStringLiteral("mailto"));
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
    share.setPresented(false);
    EXPECT_TRUE(QTest::qWaitFor([&] { return !dialog; }, 2000));
    share.setPresented(true); // a fresh dialog for every showing
    EXPECT_TRUE(share.presentedDialog());
    EXPECT_NE(share.presentedDialog(), dialog.data());
}

TEST(ShareSheetParts, MultiselectFiltersCaseSensitivelyAndFlipsInTheFullList) {
    const QList<Selectable> items{{QStringLiteral("en"), QStringLiteral("English"), false},
                                  {QStringLiteral("fr"), QStringLiteral("French"), true}};
    const auto names = [](const QList<Selectable>& list) {
        QStringList out;
        for (const auto& i : list)
            out << i.name;
        return out;
    };
    EXPECT_EQ(names(Multiselect::shownItems(items, QStringLiteral("Eng"))), QStringList{"English"});
    EXPECT_TRUE(Multiselect::shownItems(items, QStringLiteral("eng")).isEmpty());
    EXPECT_EQ(names(Multiselect::shownItems(items, QString())), (QStringList{"English", "French"}));

    Multiselect list(items, {}, QStringLiteral("Eng"));
    list.show();
    auto rows = list.findChildren<QPushButton*>(QStringLiteral("multiselectRow"));
    ASSERT_EQ(rows.size(), 1);
    QTest::mouseClick(rows[0], Qt::LeftButton);
    EXPECT_TRUE(list.items()[0].isSelected);
    EXPECT_TRUE(list.items()[1].isSelected); // hidden by the filter, unchanged
    list.setSearchText(QString());
    QTest::qWait(0);
    rows = list.findChildren<QPushButton*>(QStringLiteral("multiselectRow"));
    int visible = 0;
    for (auto* row : rows)
        visible += row->isVisible();
    EXPECT_EQ(visible, 2);
    const auto once = Multiselect::toggled(items, items[0]);
    EXPECT_FALSE(Multiselect::toggled(once, once[0])[0].isSelected); // two taps on a row
    EXPECT_EQ(names(Multiselect::toggled(items, Selectable{QStringLiteral("de"), QStringLiteral("German")})),
              names(items));
}

TEST(ShareSheetParts, EdgeBorderRectangles) {
    const EdgeBorder border{2, {EdgeBorder::Edge::top, EdgeBorder::Edge::bottom}};
    const QPainterPath path = border.path(QRectF(0, 0, 100, 40));
    const auto polygons = path.toSubpathPolygons();
    ASSERT_EQ(polygons.size(), 2);
    EXPECT_EQ(polygons[0].boundingRect(), QRectF(0, 0, 100, 2));
    EXPECT_EQ(polygons[1].boundingRect(), QRectF(0, 38, 100, 2));
    EXPECT_EQ((EdgeBorder{3, {EdgeBorder::Edge::leading, EdgeBorder::Edge::trailing}}.path(QRectF(0, 0, 50, 10))
                   .toSubpathPolygons()[1]
                   .boundingRect()),
              QRectF(47, 0, 3, 10));
    EXPECT_TRUE((EdgeBorder{2, {}}.path(QRectF(0, 0, 10, 10)).isEmpty()));
}

#include "ShareSheetTest.moc"
