/*
 * Checks the icon map and the card drawn with it. Every symbol name the type helpers and the views
 * use must be known to the map, glyphs must paint visible pixels, and circle-fill symbols cut
 * their glyph out of the disc. Type annotations take their symbol from the first level only, and a
 * card shows input and output summaries only for the lists it has while keeping a fixed height.
 */
#include "core/Enumerations.h"
#include "editor/CommonUIBlock.h"
#include "ui/IconMap.h"
#include "editor/TypeIcons.h"

#include <QImage>
#include <QPainter>
#include <gtest/gtest.h>

using namespace quillmarsh;

namespace {

// An empty element list leaves the array's element type unstated.
TypeAnnotion array(QList<TypeAnnotion> element = {}) {
    return TypeAnnotion(DataType::array, std::move(element));
}

Expression block(ASTType type, QList<TypeAnnotion> params, QList<TypeAnnotion> returns) {
    Expression e;
    e.type = type;
    e.params = std::move(params);
    e.returnType = std::move(returns);
    return e;
}

// Paints the named symbol in black on a transparent 48 by 48 image and counts pixels with any
// alpha, so a symbol that draws nothing scores zero.
int inkedPixels(const QString& name) {
    QImage image(48, 48, QImage::Format_ARGB32_Premultiplied);
    image.fill(Qt::transparent);
    QPainter p(&image);
    IconMap::paint(&p, QRectF(0, 0, 48, 48), name, Qt::black);
    p.end();
    int inked = 0;
    for (int y = 0; y < image.height(); ++y)
        for (int x = 0; x < image.width(); ++x)
            inked += qAlpha(image.pixel(x, y)) > 0;
    return inked;
}

} // namespace

// Every symbol the views name must be in the map, or it silently draws the fallback.
TEST(IconMapTest, EverySymbolTheViewsUseIsMapped) {
    QStringList used;
    // allCases walks every enumerator, so a new AST or data type whose icon the map lacks fails
    // here.
    for (ASTType t : allCases<ASTType>())
        used << astTypeIcon(t);
    for (DataType t : allCases<DataType>())
        used << dataTypeIcon(t);
    used << "magnifyingglass" << "arrow.uturn.backward.circle.fill" << "arrow.uturn.forward.circle.fill"
         << "stop.circle.fill" << "play.circle.fill" << "ellipsis.circle.fill" << "message.fill" << "terminal.fill"
         << "memorychip.fill" << "questionmark.circle" << "icloud.and.arrow.down" << "icloud.and.arrow.up"
         << "gear.circle" << "xmark" << "arrow.down" << "arrow.up" << "ellipsis" << "pencil.circle.fill"
         << "checkmark.circle.fill" << "chevron.up.circle.fill" << "chevron.down.circle.fill" << "trash.circle.fill"
         << "exclamationmark.triangle.fill" << "exclamationmark.triangle" << "square.and.pencil"
         << "doc.text.magnifyingglass" << "doc.badge.gearshape" << "externaldrive" << "xmark.bin" << "trash.fill";
    for (const QString& name : used)
        EXPECT_TRUE(IconMap::isKnown(name)) << name.toStdString();
}

TEST(IconMapTest, GlyphsDrawInkAndUnknownNamesDrawTheFallback) {
    EXPECT_GT(inkedPixels("play.circle.fill"), 200);
    EXPECT_GT(inkedPixels("camera"), 100);
    EXPECT_FALSE(IconMap::isKnown("no.such.symbol"));
    EXPECT_GT(inkedPixels("no.such.symbol"), 50);
}

TEST(IconMapTest, CircleFillCutsTheGlyphOutOfTheDisc) {
    // The middle of a filled disc with a knocked-out glyph is partly transparent.
    QImage image(48, 48, QImage::Format_ARGB32_Premultiplied);
    image.fill(Qt::white);
    QPainter p(&image);
    IconMap::paint(&p, QRectF(0, 0, 48, 48), "stop.circle.fill", Qt::blue);
    p.end();
    EXPECT_EQ(image.pixelColor(24, 24), QColor(Qt::white)); // the square of "stop" shows the background
    EXPECT_EQ(image.pixelColor(24, 4), QColor(Qt::blue));   // the disc
}

TEST(TypeIconsTest, AnnotationSymbolLooksAtTheFirstLevelOnly) {
    struct Case {
        TypeAnnotion annotation;
        QString symbol;
        // Width for a base size of 24: plain types keep 24, and any array, however nested, gets
        // 36.
        qreal width;
    } cases[] = {
        {TypeAnnotion(DataType::any), "questionmark", 24},
        {TypeAnnotion(DataType::image), "photo", 24},
        {array(), "questionmark", 36},
        {array({TypeAnnotion(DataType::image)}), "photo", 36},
        {array({array({TypeAnnotion(DataType::string)})}), "square.stack.3d.up.fill", 36},
    };
    // An array of arrays is not looked through to the string at its bottom; the stack symbol
    // stands for the nested array.
    for (const Case& c : cases) {
        EXPECT_EQ(typeAnnotionSymbol(c.annotation), c.symbol);
        EXPECT_EQ(typeAnnotionIconSize(c.annotation, 24).width(), c.width);
    }
    // The unknown kind and both spellings of the annotation node share one unknown symbol.
    for (ASTType t : {ASTType::unknown, ASTType::typeAnnotion, ASTType::typeAnnotation})
        EXPECT_EQ(astTypeIcon(t), "camera.metering.unknown");
}

TEST(CommonUIBlockTest, SummariesShowOnlyTheListsThatExist) {
    const auto none = CommonUIBlock::summaries(block(ASTType::printFunctionCallExpression, {}, {}));
    EXPECT_TRUE(none.isEmpty());

    const auto outputOnly = CommonUIBlock::summaries(
        block(ASTType::cameraFunctionCallExpression, {}, {array({TypeAnnotion(DataType::image)})}));
    ASSERT_EQ(outputOnly.size(), 1);
    EXPECT_EQ(outputOnly[0].arrow, "arrow.up");
    EXPECT_FALSE(outputOnly[0].more);

    const TypeAnnotion first(DataType::number);
    // With several inputs the summary keeps only the first, matched by id, and sets more for the
    // rest; inputs use the down arrow, outputs the up arrow.
    const auto threeInputs = CommonUIBlock::summaries(block(
        ASTType::printFunctionCallExpression, {first, TypeAnnotion(DataType::string), TypeAnnotion(DataType::data)}, {}));
    ASSERT_EQ(threeInputs.size(), 1);
    EXPECT_EQ(threeInputs[0].arrow, "arrow.down");
    EXPECT_EQ(threeInputs[0].first.id, first.id);
    EXPECT_TRUE(threeInputs[0].more);
}

TEST(CommonUIBlockTest, CardKeepsItsHeightAndMinimumWidthAndHostsTheButtonView) {
    auto* button = new QWidget;
    button->setFixedSize(30, 30);
    CommonUIBlock card(block(ASTType::printFunctionCallExpression, {TypeAnnotion()}, {}), button);
    card.resize(60, 200);
    card.show();
    // The 200 asked for is ignored: the height stays the plate height plus the plate offset.
    EXPECT_EQ(card.height(), CommonUIBlock::kPlateHeight + CommonUIBlock::kPlateOffset);
    EXPECT_GE(card.minimumSizeHint().width(), 100);
    EXPECT_EQ(button->parentWidget(), &card);
    card.resize(400, card.height());
    // The button view is pinned right, its last pixel column the plate offset plus 5 in from the
    // card's edge, less one because right() is inclusive.
    EXPECT_EQ(button->geometry().right(), card.width() - CommonUIBlock::kPlateOffset - 5 - 1);
}
