/*
 * Draws named symbols from one icon font, in any colour, through a painter, a pixmap or a QIcon. A
 * static table maps each name to a glyph code, a drawing style and, for some styles, a short text.
 * paint picks the helpers for the style. The fill styles are drawn on an offscreen layer where the
 * glyph or text is erased from a solid shape. The icon engine and pixmap entry points both end in
 * paint.
 */
#include "ui/IconMap.h"

#include <QFile>
#include <QFontDatabase>
#include <QHash>
#include <QIconEngine>
#include <QImage>
#include <QPainter>
#include <QPainterPath>

namespace quillmarsh {

namespace {

// Chooses the helpers in paint: plain, circle and circleFill draw the glyph, square and squareFill
// draw only the text, and frameText draws both.
enum class Style {
    plain,       // the glyph alone
    circle,      // a ring around the glyph
    circleFill,  // a disc with the glyph cut out
    square,      // a rounded square around a text
    squareFill,  // a filled rounded square with a text cut out
    frameText,   // the glyph with a text inside it
};

// Each style reads only the members it needs, so square entries leave glyph at zero and glyph-only
// entries leave text null.
struct Symbol {
    char32_t glyph = 0;
    Style style = Style::plain;
    const char* text = nullptr;
};

constexpr char32_t kFallbackGlyph = 0xF131; // checkbox-blank-outline

// Built once on the first call; several names share a glyph and differ only in style.
const QHash<QString, Symbol>& symbols() {
    static const QHash<QString, Symbol> map = {
        {"magnifyingglass", {0xF349}},
        {"arrow.uturn.backward.circle.fill", {0xF54C, Style::circleFill}},
        {"arrow.uturn.forward.circle.fill", {0xF44E, Style::circleFill}},
        {"stop.circle.fill", {0xF4DB, Style::circleFill}},
        {"play.circle.fill", {0xF40A, Style::circleFill}},
        {"ellipsis.circle.fill", {0xF1D8, Style::circleFill}},
        {"ellipsis", {0xF1D8}},
        {"message.fill", {0xF361}},
        {"message.circle.fill", {0xF361, Style::circleFill}},
        {"figure.stand.line.dotted.figure.stand", {0xF00E}},
        {"paperclip.circle.fill", {0xF3E2, Style::circleFill}},
        {"doc.on.doc", {0xF18F}},
        {"terminal.fill", {0xF18D}},
        {"memorychip.fill", {0xF35B}},
        {"questionmark.circle", {0xF2D6, Style::circle}},
        {"questionmark", {0xF2D6}},
        {"icloud.and.arrow.down", {0xF162}},
        {"icloud.and.arrow.up", {0xF167}},
        {"gear.circle", {0xF493, Style::circle}},
        {"person.crop.circle", {0xF009}},
        {"xmark", {0xF156}},
        {"xmark.bin", {0xF5E9}},
        {"camera.metering.unknown", {0xF625}},
        {"p.square", {0, Style::square, "P"}},
        {"j.square", {0, Style::square, "J"}},
        {"camera", {0xF100}},
        {"photo", {0xF2E9}},
        {"text.viewfinder", {0xF19F, Style::frameText, "T"}},
        {"brain.head.profile", {0xF644}},
        {"printer.filled.and.paper", {0xF42A}},
        {"link.circle", {0xF337, Style::circle}},
        {"arrow.down.to.line", {0xF1DA}},
        {"paintbrush.pointed.fill", {0xF0E3}},
        {"square.stack.3d.up.fill", {0xF328}},
        {"textformat.abc", {0xF02C}},
        {"textformat.123", {0xF3A0}},
        {"01.square.fill", {0, Style::squareFill, "01"}},
        {"lightbulb.fill", {0xF335}},
        {"arrow.down", {0xF045}},
        {"arrow.up", {0xF05D}},
        {"pencil.circle.fill", {0xF3EB, Style::circleFill}},
        {"checkmark.circle.fill", {0xF12C, Style::circleFill}},
        {"chevron.up.circle.fill", {0xF143, Style::circleFill}},
        {"chevron.down.circle.fill", {0xF140, Style::circleFill}},
        {"trash.circle.fill", {0xF1C0, Style::circleFill}},
        {"trash.fill", {0xF1C0}},
        {"exclamationmark.triangle.fill", {0xF026}},
        {"exclamationmark.triangle", {0xF02A}},
        {"square.and.pencil", {0xF3ED}},
        {"doc.text.magnifyingglass", {0xF21E}},
        {"doc.badge.gearshape", {0xF2FD}},
        {"externaldrive", {0xF2CA}},
        {"bell.circle", {0xF09A, Style::circle}},
        {"arrow.triangle.2.circlepath", {0xF4E6}},
        {"folder", {0xF24B}},
        {"doc", {0xF219}},
        {"plus", {0xF415}},
        {"chevron.left", {0xF141}},
        {"hand.wave", {0xF64A}},
        {"chevron.right", {0xF142}},
        {"gearshape", {0xF493}},
        {"link.badge.plus", {0xF339}},
        {"link.circle.fill", {0xF337, Style::circleFill}},
        {"chevron.left.forwardslash.chevron.right", {0xF174}},
        {"questionmark.circle.fill", {0xF2D6, Style::circleFill}},
        {"folder.circle.fill", {0xF24B, Style::circleFill}},
        {"x.circle.fill", {0xF156, Style::circleFill}},
        {"plus.circle.fill", {0xF415, Style::circleFill}},
        {"textformat.size.larger", {0xF27F}},
        {"arrow.left", {0xF04D}},
        {"hand.tap", {0xF2C7}},
        {"checkmark.circle", {0xF5E1}},
        {"circle", {0xF130}},
        {"person.fill", {0xF004}},
        {"calendar.badge.clock", {0xF0F0}},
        {"icloud.and.arrow.down.fill", {0xF162}},
        {"magnifyingglass.circle.fill", {0xF349, Style::circleFill}},
        {"wifi.exclamationmark", {0xF5AA}},
        {"paperplane.fill", {0xF48A}},
        {"square.and.arrow.up.fill", {0xF207}},
        {"doc.text.image", {0xF21F}},
        {"rectangle.portrait.and.arrow.right", {0xF342}},
        {"ellipsis.circle", {0xF1D8, Style::circle}},
    };
    return map;
}

QFont glyphFont(qreal pixelSize) {
    QFont font(IconMap::fontFamily());
    // Rounded and kept at 1 or more, since QFont rejects pixel sizes below 1.
    font.setPixelSize(qMax(1, qRound(pixelSize)));
    font.setStyleStrategy(QFont::PreferAntialias);
    return font;
}

void drawGlyph(QPainter* p, const QRectF& rect, char32_t glyph, const QColor& color) {
    p->setFont(glyphFont(rect.height()));
    p->setPen(color);
    // fromUcs4 turns the 32-bit code into a QString whether it needs one UTF-16 unit or two.
    p->drawText(rect, Qt::AlignCenter, QString::fromUcs4(&glyph, 1));
}

void drawText(QPainter* p, const QRectF& rect, const QString& text, const QColor& color) {
    QFont font = p->font();
    font.setBold(true);
    // Longer texts are set smaller: in a 20 px box "P" gets round(13.6) = 14 px and "01" gets 10
    // px.
    font.setPixelSize(qMax(1, qRound(rect.height() * (text.size() > 1 ? 0.5 : 0.68))));
    p->setFont(font);
    p->setPen(color);
    p->drawText(rect, Qt::AlignCenter, text);
}

QRectF centred(const QRectF& rect, qreal fraction) {
    const qreal side = qMin(rect.width(), rect.height()) * fraction;
    // The side is the shorter edge times fraction, centred on the rect; a 40x24 rect with 0.5
    // gives a 12x12 square at its centre.
    return QRectF(rect.center().x() - side / 2, rect.center().y() - side / 2, side, side);
}

// Draws the cut-out styles into a separate layer so that the cut goes through
// the symbol only, never through what the caller painted before.
void drawCutOut(QPainter* target, const QRectF& rect, const Symbol& s, const QColor& color) {
    // The layer matches the target's pixel density so the symbol stays sharp; a painter without a
    // device counts as ratio 1.
    const qreal dpr = target->device() ? target->device()->devicePixelRatioF() : 1.0;
    // Sized in device pixels: a 24x24 rect at ratio 2 gives a 48x48 image; expandedTo keeps an
    // empty rect from making a null image.
    QImage layer((rect.size() * dpr).toSize().expandedTo(QSize(1, 1)), QImage::Format_ARGB32_Premultiplied);
    layer.setDevicePixelRatio(dpr);
    layer.fill(Qt::transparent);
    QPainter p(&layer);
    p.setRenderHint(QPainter::Antialiasing);
    p.setRenderHint(QPainter::TextAntialiasing);
    const QRectF local(QPointF(0, 0), rect.size());
    const QRectF box = centred(local, 1.0);
    p.setPen(Qt::NoPen);
    p.setBrush(color);
    if (s.style == Style::circleFill)
        p.drawEllipse(box.adjusted(0.5, 0.5, -0.5, -0.5));
    else
        p.drawRoundedRect(box.adjusted(1, 1, -1, -1), box.width() * 0.2, box.width() * 0.2);
    // DestinationOut clears the layer wherever the next drawing has alpha, so black only serves as
    // an opaque colour.
    p.setCompositionMode(QPainter::CompositionMode_DestinationOut);
    if (s.style == Style::circleFill)
        drawGlyph(&p, centred(box, 0.62), s.glyph, Qt::black);
    else
        drawText(&p, box, QString::fromLatin1(s.text), Qt::black);
    p.end();
    // The symbol reaches the caller's painter only now, through normal compositing, so the hole
    // shows whatever lay behind.
    target->drawImage(rect.topLeft(), layer);
}

class GlyphIconEngine final : public QIconEngine {
public:
    GlyphIconEngine(QString name, QColor color) : m_name(std::move(name)), m_color(std::move(color)) {}

    void paint(QPainter* painter, const QRect& rect, QIcon::Mode mode, QIcon::State) override {
        QColor c = m_color;
        // Disabled icons keep their colour at 35 % of its opacity.
        if (mode == QIcon::Disabled)
            c.setAlphaF(c.alphaF() * 0.35);
        IconMap::paint(painter, rect, m_name, c);
    }

    QPixmap pixmap(const QSize& size, QIcon::Mode mode, QIcon::State state) override {
        return scaledPixmap(size, mode, state, 1.0);
    }

    QPixmap scaledPixmap(const QSize& size, QIcon::Mode mode, QIcon::State state, qreal scale) override {
        // The buffer is in device pixels and painting is in logical ones: size 16 at scale 2 gives
        // a 32x32 pixmap painted as a 16x16 rect.
        QPixmap pm((QSizeF(size) * scale).toSize());
        pm.setDevicePixelRatio(scale);
        pm.fill(Qt::transparent);
        QPainter p(&pm);
        paint(&p, QRect(QPoint(0, 0), size), mode, state);
        return pm;
    }

    QIconEngine* clone() const override { return new GlyphIconEngine(m_name, m_color); }
    QString key() const override { return QStringLiteral("quillmarsh-glyph"); }

private:
    QString m_name;
    QColor m_color;
};

} // namespace

bool IconMap::isKnown(const QString& name) {
    return symbols().contains(name);
}

QStringList IconMap::names() {
    QStringList list = symbols().keys();
    list.sort();
    return list;
}

QString IconMap::fontFamily() {
    // Resolved once per process. An installed family of that name wins, then the font file at the
    // fixed path is loaded. If both fail, the wanted name is still returned and QFont's matching
    // picks a substitute.
    static const QString family = [] {
        const QString wanted = QStringLiteral("Material Design Icons");
        if (QFontDatabase::families().contains(wanted))
            return wanted;
        const QString path = QStringLiteral(
            "/usr/share/fonts/truetype/materialdesignicons-webfont/materialdesignicons-webfont.ttf");
        const int id = QFile::exists(path) ? QFontDatabase::addApplicationFont(path) : -1;
        const QStringList loaded = id >= 0 ? QFontDatabase::applicationFontFamilies(id) : QStringList();
        return loaded.isEmpty() ? wanted : loaded.first();
    }();
    return family;
}

void IconMap::paint(QPainter* painter, const QRectF& rect, const QString& name, const QColor& color) {
    const auto it = symbols().constFind(name);
    // Unknown names draw the fallback glyph in the plain style rather than nothing.
    const Symbol s = it != symbols().constEnd() ? *it : Symbol{kFallbackGlyph};
    // save and restore keep the pen, brush, font and hints set below out of the caller's painter.
    painter->save();
    painter->setRenderHint(QPainter::Antialiasing);
    painter->setRenderHint(QPainter::TextAntialiasing);
    // A centred square on the shorter edge, so a 100x24 rect draws a 24x24 symbol.
    const QRectF box = centred(rect, 1.0);
    switch (s.style) {
    case Style::plain:
        drawGlyph(painter, box, s.glyph, color);
        break;
    case Style::circle: {
        // 8 % of the box and at least 1: 1.92 for a 24 px box, 1 for a 10 px one. Insetting by the
        // full width keeps the stroke, which spreads half its width each way, inside the box.
        const qreal w = qMax(1.0, box.width() * 0.08);
        painter->setPen(QPen(color, w));
        painter->setBrush(Qt::NoBrush);
        painter->drawEllipse(box.adjusted(w, w, -w, -w));
        drawGlyph(painter, centred(box, 0.6), s.glyph, color);
        break;
    }
    case Style::square: {
        const qreal w = qMax(1.0, box.width() * 0.08);
        painter->setPen(QPen(color, w));
        painter->setBrush(Qt::NoBrush);
        // Inset further than the stroke so the rounded corners clear the edge; the text is sized
        // to this inner box.
        const QRectF inner = box.adjusted(w * 1.2, w * 1.2, -w * 1.2, -w * 1.2);
        painter->drawRoundedRect(inner, inner.width() * 0.2, inner.width() * 0.2);
        drawText(painter, inner, QString::fromLatin1(s.text), color);
        break;
    }
    case Style::frameText:
        drawGlyph(painter, box, s.glyph, color);
        // The text sits in the middle 62 % of the glyph's box, on top of the glyph.
        drawText(painter, centred(box, 0.62), QString::fromLatin1(s.text), color);
        break;
    case Style::circleFill:
    case Style::squareFill:
        drawCutOut(painter, box, s, color);
        break;
    }
    painter->restore();
}

QPixmap IconMap::pixmap(const QString& name, int size, const QColor& color, qreal devicePixelRatio) {
    // Rounds to whole device pixels: size 20 at ratio 1.5 gives 30x30, painted as a 20x20 logical
    // square.
    QPixmap pm(QSize(size, size) * devicePixelRatio);
    pm.setDevicePixelRatio(devicePixelRatio);
    pm.fill(Qt::transparent);
    QPainter p(&pm);
    paint(&p, QRectF(0, 0, size, size), name, color);
    return pm;
}

QIcon IconMap::icon(const QString& name, const QColor& color) {
    // The QIcon owns the engine, which draws each size and mode on demand.
    return QIcon(new GlyphIconEngine(name, color));
}

} // namespace quillmarsh
