/*
 * Maps block kinds and data types to IconMap symbol names and draws the round icon of a type
 * annotation. paintTypeAnnotionIcon sizes its frame with typeAnnotionIconSize. It fills one disc,
 * or three overlapping discs for an array, and paints typeAnnotionSymbol's glyph in the centre.
 * TypeAnnotionIcon wraps that painter in a widget of fixed size.
 */
#include "editor/TypeIcons.h"

#include "ui/IconMap.h"
#include "ui/Palette.h"

#include <QPainter>

namespace quillmarsh {

QString astTypeIcon(ASTType type) {
    switch (type) {
    case ASTType::program: return QStringLiteral("p.square");
    case ASTType::cameraFunctionCallExpression: return QStringLiteral("camera");
    case ASTType::photoLibraryFunctionCallExpression: return QStringLiteral("photo");
    case ASTType::evalVNRecognizeTextFunctionCallExpression: return QStringLiteral("text.viewfinder");
    case ASTType::evalCoreMLFunctionCallExpression: return QStringLiteral("brain.head.profile");
    case ASTType::evalJavascriptCoreFunctionCallExpression: return QStringLiteral("j.square");
    case ASTType::printFunctionCallExpression: return QStringLiteral("printer.filled.and.paper");
    case ASTType::evalURLSchemaOpenerFunctionCallExpression: return QStringLiteral("link.circle");
    case ASTType::evalDownloadOutputFunctionCallExpression: return QStringLiteral("arrow.down.to.line");
    case ASTType::evalTalkToAssistantFunctionCallExpression: return QStringLiteral("message.fill");
    case ASTType::evalPencialKitFunctionCallExpression: return QStringLiteral("paintbrush.pointed.fill");
    // Kinds without a symbol of their own fall through to the generic unknown symbol below.
    case ASTType::unknown:
    case ASTType::typeAnnotion:
    case ASTType::typeAnnotation: break;
    }
    return QStringLiteral("camera.metering.unknown");
}

QString dataTypeIcon(DataType type) {
    switch (type) {
    case DataType::any: return QStringLiteral("questionmark");
    case DataType::array: return QStringLiteral("square.stack.3d.up.fill");
    case DataType::string: return QStringLiteral("textformat.abc");
    case DataType::number: return QStringLiteral("textformat.123");
    case DataType::data: return QStringLiteral("01.square.fill");
    case DataType::image: return QStringLiteral("photo");
    case DataType::visionObservation: return QStringLiteral("lightbulb.fill");
    case DataType::textObservation: return QStringLiteral("text.viewfinder");
    }
    // A DataType value not listed above also gets the question mark.
    return QStringLiteral("questionmark");
}

QString typeAnnotionSymbol(const TypeAnnotion& annotation) {
    if (annotation.dataType != DataType::array)
        return dataTypeIcon(annotation.dataType);
    if (annotation.typeParameters.isEmpty())
        return QStringLiteral("questionmark");
    return dataTypeIcon(annotation.typeParameters.first().dataType);
}

QSizeF typeAnnotionIconSize(const TypeAnnotion& annotation, qreal size) {
    // An array's frame is wider to make room for its side discs: a size of 32 gives 48 by 32.
    return {annotation.dataType == DataType::array ? 1.5 * size : size, size};
}

void paintTypeAnnotionIcon(QPainter* painter, const QPointF& origin, const TypeAnnotion& annotation,
                           qreal size, const QColor& foreground) {
    const QRectF frame(origin, typeAnnotionIconSize(annotation, size));
    const QPointF centre = frame.center();
    // Each disc is a circle of diameter size, centred in the frame, shifted by dx horizontally,
    // with the foreground's alpha scaled by opacity.
    auto disc = [&](qreal dx, qreal opacity) {
        QColor c = foreground;
        c.setAlphaF(c.alphaF() * opacity);
        painter->setBrush(c);
        painter->drawEllipse(QRectF(centre.x() - size / 2 + dx, centre.y() - size / 2, size, size));
    };
    // Saving and restoring leaves the caller's pen, brush and render hints as they were.
    painter->save();
    painter->setRenderHint(QPainter::Antialiasing);
    painter->setPen(Qt::NoPen);
    if (annotation.dataType == DataType::array) {
        disc(0, 1.0);
        // For a size of 32 the side discs shift 6.72 left at half opacity and 6.72 right at 0.2.
        // Around the centre at 24 they span from 1.28 to 46.72, inside the 48-wide frame.
        disc(-0.21 * size, 0.5);
        disc(0.21 * size, 0.2);
    } else {
        disc(0, 1.0);
    }
    // The glyph is a centred square half the disc's diameter. Its colour comes from the palette,
    // whatever the foreground.
    const qreal glyph = 0.5 * size;
    IconMap::paint(painter, QRectF(centre.x() - glyph / 2, centre.y() - glyph / 2, glyph, glyph),
                   typeAnnotionSymbol(annotation), Palette::color(QStringLiteral("UIBlockAnnotionIconColor")));
    painter->restore();
}

TypeAnnotionIcon::TypeAnnotionIcon(const TypeAnnotion& annotation, qreal size, QWidget* parent)
    : QWidget(parent), m_annotation(annotation), m_size(size) {
    // The widget is fixed to the frame's size, so layouts give it exactly one icon's room.
    setFixedSize(sizeHint());
    // The tooltip names the annotation's own data type, not an array's element type.
    setToolTip(toString(annotation.dataType));
}

void TypeAnnotionIcon::setForeground(const QColor& color) {
    m_foreground = color;
    update();
}

QSize TypeAnnotionIcon::sizeHint() const {
    return typeAnnotionIconSize(m_annotation, m_size).toSize();
}

void TypeAnnotionIcon::paintEvent(QPaintEvent*) {
    QPainter p(this);
    const QColor fg = m_foreground.isValid() ? m_foreground : palette().color(QPalette::WindowText);
    paintTypeAnnotionIcon(&p, QPointF(0, 0), m_annotation, m_size, fg);
}

TypeAnnotionIcon* typeAnnotionIcon(const TypeAnnotion& annotation, qreal size, QWidget* parent) {
    return new TypeAnnotionIcon(annotation, size, parent);
}

} // namespace quillmarsh
