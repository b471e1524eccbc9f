#include "app/ApplicationStyle.h"

#include "ui/KeyboardNavigation.h"
#include "ui/Palette.h"

#include <QApplication>
#include <QFocusFrame>
#include <QIconEngine>
#include <QPainter>
#include <QPointer>
#include <QStyleFactory>
#include <QStyleOption>
#include <functional>
#include <memory>
#include <optional>

namespace quillmarsh {

namespace {

// An icon made by `make` the first time anything but its identity is asked of it.
class DeferredIconEngine final : public QIconEngine {
public:
    explicit DeferredIconEngine(std::function<QIcon()> make) : m_make(std::move(make)) {}

    void paint(QPainter* painter, const QRect& rect, QIcon::Mode mode, QIcon::State state) override {
        icon().paint(painter, rect, Qt::AlignCenter, mode, state);
    }
    QPixmap pixmap(const QSize& size, QIcon::Mode mode, QIcon::State state) override {
        return icon().pixmap(size, mode, state);
    }
    QPixmap scaledPixmap(const QSize& size, QIcon::Mode mode, QIcon::State state, qreal scale) override {
        // The size is in device pixels already.
        return icon().pixmap((QSizeF(size) / scale).toSize(), scale, mode, state);
    }
    QSize actualSize(const QSize& size, QIcon::Mode mode, QIcon::State state) override {
        return icon().actualSize(size, mode, state);
    }
    QList<QSize> availableSizes(QIcon::Mode mode, QIcon::State state) override {
        return icon().availableSizes(mode, state);
    }
    QString iconName() override { return icon().name(); }
    bool isNull() override { return icon().isNull(); }
    QIconEngine* clone() const override {
        auto* copy = new DeferredIconEngine(m_make);
        copy->m_icon = m_icon;
        return copy;
    }
    QString key() const override { return QStringLiteral("quillmarsh-deferred"); }

private:
    const QIcon& icon() {
        if (!m_icon)
            m_icon = m_make();
        return *m_icon;
    }

    std::function<QIcon()> m_make;
    std::optional<QIcon> m_icon;
};

} // namespace

ApplicationStyle::ApplicationStyle() : QProxyStyle(QStyleFactory::create(QStringLiteral("Fusion"))) {}

ApplicationStyle::~ApplicationStyle() {
    delete m_keyboard.data();
}

void ApplicationStyle::polish(QApplication* application) {
    QProxyStyle::polish(application);
    if (!m_keyboard) {
        m_keyboard = new KeyboardNavigation;
        application->installEventFilter(m_keyboard);
    }
}

void ApplicationStyle::unpolish(QApplication* application) {
    if (m_keyboard) {
        application->removeEventFilter(m_keyboard);
        m_keyboard->deleteLater();
    }
    QProxyStyle::unpolish(application);
}

int ApplicationStyle::styleHint(StyleHint hint, const QStyleOption* option, const QWidget* widget,
                                QStyleHintReturn* returnData) const {
    switch (hint) {
    // Above every sibling, in the window or the scroll area's viewport, so
    // that no neighbour and no tight parent hides part of the ring.
    case SH_FocusFrame_AboveWidget: return 1;
    // Drawn as an outline only; the rest of the frame lets the control show through.
    case SH_FocusFrame_Mask: return 0;
    default: return QProxyStyle::styleHint(hint, option, widget, returnData);
    }
}

int ApplicationStyle::pixelMetric(PixelMetric metric, const QStyleOption* option, const QWidget* widget) const {
    // Item views take these margins for their cells' text too; only the ring's are changed.
    if ((metric == PM_FocusFrameHMargin || metric == PM_FocusFrameVMargin) && qobject_cast<const QFocusFrame*>(widget))
        return kRingWidth + kRingGap;
    return QProxyStyle::pixelMetric(metric, option, widget);
}

void ApplicationStyle::drawControl(ControlElement element, const QStyleOption* option, QPainter* painter,
                                   const QWidget* widget) const {
    if (element != CE_FocusFrame)
        return QProxyStyle::drawControl(element, option, painter, widget);
    painter->save();
    painter->setRenderHint(QPainter::Antialiasing);
    painter->setPen(QPen(Palette::color(QStringLiteral("blue")), kRingWidth));
    painter->setBrush(Qt::NoBrush);
    const qreal half = kRingWidth / 2.0;
    painter->drawRoundedRect(QRectF(option->rect).adjusted(half, half, -half, -half), 5, 5);
    painter->restore();
}

QIcon ApplicationStyle::standardIcon(StandardPixmap standardIcon, const QStyleOption* option,
                                     const QWidget* widget) const {
    // The option and the widget may be gone by the time the icon is drawn.
    std::shared_ptr<QStyleOption> copy = option ? std::make_shared<QStyleOption>(*option) : nullptr;
    QPointer<const QWidget> guarded(widget);
    QPointer<const ApplicationStyle> self(this);
    return QIcon(new DeferredIconEngine([self, standardIcon, copy, guarded] {
        if (!self)
            return QIcon();
        return self->QProxyStyle::standardIcon(standardIcon, copy.get(), guarded.data());
    }));
}

} // namespace quillmarsh
