/*
 * Keeps a fixed table of named light and dark colour pairs and returns the member that matches the
 * current scheme. The scheme is whatever setScheme last set; until then it is judged from the
 * lightness of the application's window colour. widgetPalette and divider build Qt objects from
 * the same table, so widgets and named colours stay in step.
 */
#include "ui/Palette.h"

#include <QFrame>
#include <QGuiApplication>
#include <QHash>
#include <optional>

namespace quillmarsh {

namespace {

struct Pair {
    QColor light;
    QColor dark;
};

const QHash<QString, Pair>& table() {
    // A function-local static: it is built once on first use, then shared read-only by every call.
    static const QHash<QString, Pair> colours = {
        {"UIBlockBackgroundInFront", {QColor(0xFF, 0xFF, 0xFF), QColor(0x2C, 0x2C, 0x2E)}},
        {"UIBlockBackgroundInBack", {QColor(0xD8, 0xDC, 0xE6), QColor(0x48, 0x48, 0x4E)}},
        {"UIBlockBorderColor", {QColor(0xC4, 0xC8, 0xD2), QColor(0x5A, 0x5A, 0x60)}},
        {"UIBlockAnnotionIconColor", {QColor(0xFF, 0xFF, 0xFF), QColor(0x1C, 0x1C, 0x1E)}},
        {"UIDocumentIconBackgroundColor", {QColor(0xE4, 0xE9, 0xF5), QColor(0x3A, 0x3A, 0x3C)}},
        {"MessageBackgroundColor", {QColor(0xE9, 0xE9, 0xEB), QColor(0x3A, 0x3A, 0x3C)}},
        {"ListBackground", {QColor(0xF2, 0xF2, 0xF7), QColor(0x1C, 0x1C, 0x1E)}},
        {"TextColor", {QColor(0x1C, 0x1C, 0x1E), QColor(0xF2, 0xF2, 0xF7)}},
        {"SecondaryTextColor", {QColor(0x6E, 0x6E, 0x73), QColor(0x98, 0x98, 0x9F)}},
        {"red", {QColor(0xFF, 0x3B, 0x30), QColor(0xFF, 0x45, 0x3A)}},
        {"blue", {QColor(0x00, 0x7A, 0xFF), QColor(0x0A, 0x84, 0xFF)}},
        {"green", {QColor(0x34, 0xC7, 0x59), QColor(0x30, 0xD1, 0x58)}},
        {"yellow", {QColor(0xF5, 0xB8, 0x00), QColor(0xFF, 0xD6, 0x0A)}},
        {"gray", {QColor(0x8E, 0x8E, 0x93), QColor(0x8E, 0x8E, 0x93)}},
    };
    return colours;
}

// This stays empty until setScheme is called, and nothing clears it, so after that the application
// palette is no longer consulted.
std::optional<Palette::Scheme>& explicitScheme() {
    static std::optional<Palette::Scheme> value;
    return value;
}

} // namespace

QColor Palette::color(const QString& name) {
    return color(name, scheme());
}

QColor Palette::color(const QString& name, Scheme s) {
    const auto it = table().constFind(name);
    // An unknown name falls back to the "TextColor" pair, so a misspelt name draws as text colour
    // instead of an invalid colour.
    const Pair& pair = it != table().constEnd() ? *it : table().value(QStringLiteral("TextColor"));
    return s == Scheme::dark ? pair.dark : pair.light;
}

bool Palette::contains(const QString& name) {
    return table().contains(name);
}

Palette::Scheme Palette::scheme() {
    if (explicitScheme())
        return *explicitScheme();
    // Lightness runs from 0 to 255; a window colour below the midpoint, 128, counts as dark.
    return QGuiApplication::palette().color(QPalette::Window).lightness() < 128 ? Scheme::dark : Scheme::light;
}

void Palette::setScheme(Scheme s) {
    explicitScheme() = s;
}

QPalette Palette::widgetPalette(Scheme s) {
    const QColor text = color("TextColor", s);
    const QColor secondary = color("SecondaryTextColor", s);
    const QColor front = color("UIBlockBackgroundInFront", s);
    const QColor list = color("ListBackground", s);
    const QColor border = color("UIBlockBorderColor", s);
    const QColor blue = color("blue", s);

    QPalette p;
    p.setColor(QPalette::Window, list);
    p.setColor(QPalette::WindowText, text);
    p.setColor(QPalette::Base, front);
    p.setColor(QPalette::AlternateBase, list);
    p.setColor(QPalette::Text, text);
    p.setColor(QPalette::Button, front);
    p.setColor(QPalette::ButtonText, text);
    p.setColor(QPalette::Highlight, blue);
    // Highlighted text stays white in both schemes, over the "blue" highlight.
    p.setColor(QPalette::HighlightedText, Qt::white);
    p.setColor(QPalette::Link, blue);
    p.setColor(QPalette::PlaceholderText, secondary);
    p.setColor(QPalette::ToolTipBase, front);
    p.setColor(QPalette::ToolTipText, text);
    p.setColor(QPalette::Mid, border);
    p.setColor(QPalette::Midlight, border.lighter(110));
    p.setColor(QPalette::Dark, border.darker(130));
    p.setColor(QPalette::Light, front);
    // Only the three text roles get a disabled override; every other role keeps the one value set
    // for all groups.
    for (auto role : {QPalette::WindowText, QPalette::Text, QPalette::ButtonText})
        p.setColor(QPalette::Disabled, role, secondary);
    return p;
}

QFrame* Palette::divider(QWidget* parent) {
    auto* line = new QFrame(parent);
    line->setFrameShape(QFrame::HLine);
    line->setFrameShadow(QFrame::Plain);
    // The colour is fixed when the divider is made, so a later scheme change does not reach an
    // existing line.
    line->setStyleSheet(QStringLiteral("color: %1").arg(color(QStringLiteral("UIBlockBorderColor")).name()));
    return line;
}

} // namespace quillmarsh
