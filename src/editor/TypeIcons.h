#pragma once

#include "core/Enumerations.h"
#include "core/TypeAnnotion.h"

#include <QColor>
#include <QSizeF>
#include <QString>
#include <QWidget>

class QPainter;

namespace quillmarsh {

// The symbol (IconMap name) of a block kind.
QString astTypeIcon(ASTType type);
// The symbol of a data type.
QString dataTypeIcon(DataType type);
// The symbol drawn on an annotation's round icon: the element type's symbol for
// an array (only the first level is looked at), "questionmark" for an array
// without element type, otherwise the annotation's own type.
QString typeAnnotionSymbol(const TypeAnnotion& annotation);
// The extent of the round icon: 1.5 s wide for an array, s otherwise, s high.
QSizeF typeAnnotionIconSize(const TypeAnnotion& annotation, qreal size);
// Draws the round icon with its top-left corner at origin; the circles take
// `foreground`, the symbol "UIBlockAnnotionIconColor".
void paintTypeAnnotionIcon(QPainter* painter, const QPointF& origin, const TypeAnnotion& annotation,
                           qreal size, const QColor& foreground);

// The round icon of one typed slot as a widget, in the palette's text colour
// unless a foreground colour is set.
class TypeAnnotionIcon : public QWidget {
    Q_OBJECT
public:
    TypeAnnotionIcon(const TypeAnnotion& annotation, qreal size, QWidget* parent = nullptr);

    void setForeground(const QColor& color);
    QSize sizeHint() const override;

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    TypeAnnotion m_annotation;
    qreal m_size;
    QColor m_foreground;
};

// typeAnnotionIcon(_:size:) of the block editor, the variable tag and the selector.
TypeAnnotionIcon* typeAnnotionIcon(const TypeAnnotion& annotation, qreal size, QWidget* parent = nullptr);

} // namespace quillmarsh
