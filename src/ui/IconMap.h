#pragma once

#include <QColor>
#include <QIcon>
#include <QPixmap>
#include <QRectF>
#include <QString>
#include <QStringList>

class QPainter;

namespace quillmarsh {

// The one table from the symbol names that documents and views use (for
// example "play.circle.fill") to glyphs of the Material Design Icons font.
// Icons are drawn in any colour; "*.circle.fill" symbols are a disc with the
// glyph cut out, so whatever lies behind shows through as in the originals.
// Unknown names draw a fallback glyph.
class IconMap {
public:
    IconMap() = delete;

    static bool isKnown(const QString& name);
    // Every mapped name, sorted.
    static QStringList names();
    // The font family of the glyphs (loaded on first use).
    static QString fontFamily();

    // Draws the symbol into rect (its height is the symbol size).
    static void paint(QPainter* painter, const QRectF& rect, const QString& name, const QColor& color);
    static QPixmap pixmap(const QString& name, int size, const QColor& color, qreal devicePixelRatio = 1.0);
    // A scalable icon in that colour; the disabled mode is drawn faded.
    static QIcon icon(const QString& name, const QColor& color);
};

} // namespace quillmarsh
