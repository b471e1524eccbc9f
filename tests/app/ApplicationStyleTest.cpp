#include "app/ApplicationStyle.h"
#include "ui/Palette.h"
#include "ui/SymbolButton.h"

#include <QApplication>
#include <QIcon>
#include <QImage>
#include <QPixmap>
#include <QLineEdit>
#include <QStyleFactory>
#include <QTest>
#include <gtest/gtest.h>
#include <memory>

using namespace quillmarsh;

// The icons read on first use are the Fusion style's own, pixel for pixel,
// at every size and state a widget may ask for; copies made before the first
// use draw them too.
TEST(ApplicationStyleTest, StandardIconsDrawAsTheFusionStyleDrawsThem) {
    ApplicationStyle style;
    std::unique_ptr<QStyle> fusion(QStyleFactory::create(QStringLiteral("Fusion")));
    const QStyle::StandardPixmap icons[] = {QStyle::SP_ToolBarHorizontalExtensionButton,
                                            QStyle::SP_ToolBarVerticalExtensionButton, QStyle::SP_MessageBoxWarning,
                                            QStyle::SP_DialogSaveButton, QStyle::SP_LineEditClearButton,
                                            QStyle::SP_ArrowBack};
    for (const QStyle::StandardPixmap sp : icons) {
        const QIcon expected = fusion->standardIcon(sp);
        const QIcon deferred = style.standardIcon(sp);
        const QIcon copy = deferred; // taken before anything is read
        EXPECT_EQ(deferred.isNull(), expected.isNull()) << sp;
        EXPECT_EQ(deferred.availableSizes(), expected.availableSizes()) << sp;
        for (const int side : {16, 24, 32, 64})
            for (const QIcon::Mode mode : {QIcon::Normal, QIcon::Disabled}) {
                const QImage want = expected.pixmap(QSize(side, side), mode).toImage();
                EXPECT_EQ(copy.pixmap(QSize(side, side), mode).toImage(), want) << sp << " " << side << " " << mode;
                EXPECT_EQ(deferred.pixmap(QSize(side, side), 2.0, mode).toImage(),
                          expected.pixmap(QSize(side, side), 2.0, mode).toImage())
                    << sp << " " << side << " " << mode;
            }
    }
}

// Moved there by the keyboard, the focus shows as a ring in the palette's
// blue just outside the control, whatever the control paints itself.
TEST(ApplicationStyleTest, KeyboardFocusShowsARingInTheApplicationsBlueAroundTheControl) {
    QApplication::setStyle(new ApplicationStyle); // the application takes it and polishes itself
    QWidget window;
    window.resize(200, 120);
    auto* field = new QLineEdit(&window);
    field->setGeometry(20, 10, 160, 24);
    auto* button = new SymbolButton(QStringLiteral("xmark"), 20, &window);
    button->setGeometry(60, 60, 28, 28);
    window.show();
    ASSERT_TRUE(QTest::qWaitForWindowActive(&window));
    field->setFocus(Qt::MouseFocusReason);
    QTest::keyClick(field, Qt::Key_Tab);
    ASSERT_TRUE(button->hasFocus());

    const QImage shot = window.grab().toImage();
    const QColor blue = Palette::color(QStringLiteral("blue"));
    const auto isBlue = [&](QPoint p) {
        const QColor c = shot.pixelColor(p);
        return qAbs(c.red() - blue.red()) < 40 && qAbs(c.green() - blue.green()) < 40 && qAbs(c.blue() - blue.blue()) < 40;
    };
    const QRect r = button->geometry();
    const int outside = ApplicationStyle::kRingGap + 1; // in the middle of the ring
    for (const QPoint p : {QPoint(r.left() - outside, r.center().y()), QPoint(r.right() + outside, r.center().y()),
                           QPoint(r.center().x(), r.top() - outside), QPoint(r.center().x(), r.bottom() + outside)})
        EXPECT_TRUE(isBlue(p)) << p.x() << "," << p.y();
    EXPECT_FALSE(isBlue(QPoint(r.left() - 8, r.center().y()))) << "only a thin ring";
    QApplication::setStyle(QStringLiteral("Fusion"));
}
