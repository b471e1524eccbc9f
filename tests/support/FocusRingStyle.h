#pragma once

#include <QApplication>
#include <QFocusFrame>
#include <QImage>
#include <QPainter>
#include <QProxyStyle>
#include <QStyleFactory>
#include <QStyleOption>

namespace quillmarsh::test {

// Draws the focus ring as the application's style does (an outline above the
// control, no mask), in a colour no control uses, so that a test sees whether
// the ring shows on screen. Set on the application for the test's time.
class FocusRingStyle : public QProxyStyle {
public:
    static constexpr QRgb kRing = qRgb(255, 0, 255);

    FocusRingStyle() : QProxyStyle(QStyleFactory::create(QStringLiteral("Fusion"))) {}

    int styleHint(StyleHint hint, const QStyleOption* option = nullptr, const QWidget* widget = nullptr,
                  QStyleHintReturn* returnData = nullptr) const override {
        if (hint == SH_FocusFrame_AboveWidget)
            return 1;
        if (hint == SH_FocusFrame_Mask)
            return 0;
        return QProxyStyle::styleHint(hint, option, widget, returnData);
    }
    int pixelMetric(PixelMetric metric, const QStyleOption* option = nullptr,
                    const QWidget* widget = nullptr) const override {
        if ((metric == PM_FocusFrameHMargin || metric == PM_FocusFrameVMargin) && qobject_cast<const QFocusFrame*>(widget))
            return 3;
        return QProxyStyle::pixelMetric(metric, option, widget);
    }
    void drawControl(ControlElement element, const QStyleOption* option, QPainter* painter,
                     const QWidget* widget = nullptr) const override {
        if (element != CE_FocusFrame)
            return QProxyStyle::drawControl(element, option, painter, widget);
        painter->save();
        painter->setPen(QPen(QColor(kRing), 2));
        painter->setBrush(Qt::NoBrush);
        painter->drawRect(QRectF(option->rect).adjusted(1, 1, -1, -1));
        painter->restore();
    }

    // The ring's pixels in a picture of a window.
    static int ringPixels(const QImage& image) {
        const QImage rgb = image.convertToFormat(QImage::Format_RGB32);
        int count = 0;
        for (int y = 0; y < rgb.height(); ++y) {
            const auto* line = reinterpret_cast<const QRgb*>(rgb.constScanLine(y));
            for (int x = 0; x < rgb.width(); ++x)
                count += (line[x] & 0xffffff) == (kRing & 0xffffff);
        }
        return count;
    }
};

// The ring style on the application while it lives, Fusion again after.
struct FocusRingStyleScope {
    FocusRingStyleScope() { QApplication::setStyle(new FocusRingStyle); }
    ~FocusRingStyleScope() { QApplication::setStyle(QStyleFactory::create(QStringLiteral("Fusion"))); }
    FocusRingStyleScope(const FocusRingStyleScope&) = delete;
    FocusRingStyleScope& operator=(const FocusRingStyleScope&) = delete;
};

} // namespace quillmarsh::test
