/*
 * Presents a SheetDialog over owner windows of several sizes and places, including owners as large
 * as, taller than or hanging off the primary screen's available area. For each one it checks that
 * the sheet's frame lies inside that area. For a page whose minimum height passes the screen's, it
 * also checks two things: the page keeps its own height, and the scroll area around it can bring
 * the page's last button fully into view.
 */
#include "ui/SheetDialog.h"

#include <QPushButton>
#include <QScreen>
#include <QScrollArea>
#include <QScrollBar>
#include <QTest>
#include <QVBoxLayout>
#include <gtest/gtest.h>

using namespace quillmarsh;

namespace {

// A sheet's frame stays on its screen whatever the owner's size and place and
// however tall its page is; a page taller than the sheet scrolls, uncut.
TEST(SheetDialogOnScreen, FrameStaysInsideTheAvailableArea) {
    // Every case is built from this rectangle, so the checks follow whichever screen the test runs
    // on rather than fixed pixel numbers.
    const QRect available = QGuiApplication::primaryScreen()->availableGeometry();
    struct Case {
        const char* name;
        QRect owner;       // the owner window's client geometry
        int pageMinHeight; // 0: a page that fits anywhere
    };
    // For example, "owner near the bottom edge" puts a 1000-tall owner 300 above the bottom, so
    // most of it lies below the screen. "page taller than the screen" keeps a small owner and
    // makes the page 300 taller than the whole area.
    const Case cases[] = {
        {"owner as large as the screen", available, 0},
        {"owner taller than the screen", QRect(available.topLeft(), available.size() + QSize(0, 400)), 0},
        {"owner near the bottom edge", QRect(available.left() + 40, available.bottom() - 300, 700, 1000), 0},
        {"owner near the right edge", QRect(available.right() - 200, available.top(), 900, 500), 0},
        {"page taller than the screen", QRect(available.left(), available.top(), 700, 500),
         available.height() + 300},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        QWidget owner;
        owner.setGeometry(c.owner);
        owner.show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(&owner));

        // The sheet is owned by the owner window but is deleted by hand at the end of each pass,
        // while the owner is still alive.
        auto* sheet = new SheetDialog(&owner);
        auto* page = new QWidget;
        auto* column = new QVBoxLayout(page);
        auto* last = new QPushButton(QStringLiteral("Done"));
        if (c.pageMinHeight) {
            auto* tall = new QWidget;
            tall->setMinimumHeight(c.pageMinHeight);
            column->addWidget(tall);
        }
        column->addWidget(last);
        sheet->setRootPage(page, QStringLiteral("Page"));
        sheet->present();
        // The frame geometry is only meaningful once the sheet is exposed, since the window
        // manager may still move it until then.
        ASSERT_TRUE(QTest::qWaitForWindowExposed(sheet));

        const QRect frame = sheet->frameGeometry();
        EXPECT_TRUE(available.contains(frame)) << "frame " << frame.x() << "," << frame.y() << " " << frame.width()
                                               << "x" << frame.height() << " outside " << available.width() << "x"
                                               << available.height();
        if (c.pageMinHeight) {
            // Not squeezed: the page keeps its height and the sheet scrolls to its end.
            EXPECT_GE(page->height(), page->minimumSizeHint().height());
            QScrollArea* scroll = nullptr;
            // Walks up from the page toward the sheet and stops at the first QScrollArea. The
            // page's scroll area is found only by being one of its ancestors.
            for (QWidget* w = page->parentWidget(); w && w != sheet && !scroll; w = w->parentWidget())
                scroll = qobject_cast<QScrollArea*>(w);
            ASSERT_NE(scroll, nullptr);
            scroll->ensureWidgetVisible(last);
            // The button's bottom row of pixels (height - 1) is mapped into the viewport. Lying
            // inside the viewport's rectangle means the end of the page can be scrolled into view,
            // not cut off.
            const QPoint inViewport = last->mapTo(scroll->viewport(), QPoint(0, last->height() - 1));
            EXPECT_TRUE(scroll->viewport()->rect().contains(inViewport));
        }
        delete sheet;
    }
}

} // namespace
