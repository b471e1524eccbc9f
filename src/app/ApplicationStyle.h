#pragma once

#include <QPointer>
#include <QProxyStyle>

namespace quillmarsh {

class KeyboardNavigation;

// The Fusion style, with its standard icons read from their image files only
// when one is first drawn or measured. The menu bar alone asks for one at
// start-up (the overflow button's, rarely shown), and reading it probes every
// image format plug-in before the first window can appear.
//
// The application it is set on gets the same keyboard use in every window
// (KeyboardNavigation), with the focus ring drawn by this style: a rounded
// outline in the palette's blue around the focused control.
class ApplicationStyle : public QProxyStyle {
    Q_OBJECT
public:
    ApplicationStyle();
    ~ApplicationStyle() override;

    QIcon standardIcon(StandardPixmap standardIcon, const QStyleOption* option = nullptr,
                       const QWidget* widget = nullptr) const override;

    void polish(QApplication* application) override;
    void unpolish(QApplication* application) override;
    using QProxyStyle::polish;
    using QProxyStyle::unpolish;

    int styleHint(StyleHint hint, const QStyleOption* option = nullptr, const QWidget* widget = nullptr,
                  QStyleHintReturn* returnData = nullptr) const override;
    int pixelMetric(PixelMetric metric, const QStyleOption* option = nullptr,
                    const QWidget* widget = nullptr) const override;
    void drawControl(ControlElement element, const QStyleOption* option, QPainter* painter,
                     const QWidget* widget = nullptr) const override;

    // The outline's width and its gap to the control, in pixels.
    static constexpr int kRingWidth = 2;
    static constexpr int kRingGap = 1;

private:
    QPointer<KeyboardNavigation> m_keyboard;
};

} // namespace quillmarsh
