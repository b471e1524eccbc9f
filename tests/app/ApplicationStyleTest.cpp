#include "app/ApplicationStyle.h"

#include <QIcon>
#include <QImage>
#include <QPixmap>
#include <QStyleFactory>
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
