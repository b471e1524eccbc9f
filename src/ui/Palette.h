#pragma once

#include <QColor>
#include <QPalette>
#include <QString>

class QFrame;
class QWidget;

namespace quillmarsh {

// The application's named colours ("UIBlockBackgroundInBack", "TextColor", ...)
// and the standard colours ("red", "blue", "green", "yellow", "gray"), each with a
// light and a dark value. Views ask for colours by name only, so a name stands
// for one colour everywhere.
class Palette {
public:
    enum class Scheme { light, dark };

    Palette() = delete;

    // The value of a name in the current scheme; unknown names give "TextColor".
    static QColor color(const QString& name);
    static QColor color(const QString& name, Scheme scheme);
    static bool contains(const QString& name);

    // Follows the application palette until set explicitly.
    static Scheme scheme();
    static void setScheme(Scheme scheme);

    // The widget palette built from the named colours.
    static QPalette widgetPalette(Scheme scheme);

    // A thin horizontal line in "UIBlockBorderColor".
    static QFrame* divider(QWidget* parent);
};

} // namespace quillmarsh
