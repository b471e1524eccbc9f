/*
 * Draws the preload status banner from two stacked children: a BackgroundProgressBar fill and a
 * Line that calls back into paintLine. Showing the view subscribes to the processing info's
 * preload state. Each delivered value goes through setStatus, which updates the bar, tooltip and
 * spinner timer and repaints the line. The timer advances a 12-step spinner phase every 80 ms
 * while the view is visible and the status is neither failed nor ready.
 */
#include "editor/StatusView.h"

#include "ui/IconMap.h"
#include "ui/Palette.h"
#include "editor/StatusSubscription.h"
#include "ui/PlainText.h"

#include <QPainter>
#include <QPainterPath>
#include <QPropertyAnimation>
#include <cmath>

namespace quillmarsh {

BackgroundProgressBar::BackgroundProgressBar(QWidget* parent) : QWidget(parent) {
    setAttribute(Qt::WA_TransparentForMouseEvents);
}

void BackgroundProgressBar::setValue(double value) {
    if (value == m_value)
        return;
    m_value = value;
    update();
}

double BackgroundProgressBar::fillWidth(double value, double width) {
    // The negated test also turns NaN into an empty fill, and values above 1 are capped at the
    // full width: 1.4 on a width of 200 gives 200, and 0.25 gives 50.
    if (!(value > 0.0))
        return 0.0;
    return std::min(width * value, width);
}

void BackgroundProgressBar::paintEvent(QPaintEvent*) {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    QPainterPath clip;
    // The track and the fill share one clip with 5-point rounded corners.
    clip.addRoundedRect(QRectF(rect()), 5, 5);
    p.setClipPath(clip);
    QColor track = Palette::color(QStringLiteral("gray"));
    track.setAlphaF(0.3);
    p.fillRect(rect(), track);
    p.fillRect(QRectF(0, 0, fillWidth(m_value, width()), height()), Palette::color(QStringLiteral("blue")));
}

// A child above the bar: children paint over their parent, so the line
// cannot be drawn by the banner itself without the fill covering it.
class StatusView::Line final : public QWidget {
public:
    explicit Line(StatusView* status) : QWidget(status), m_status(status) {
        setAttribute(Qt::WA_TransparentForMouseEvents);
    }

protected:
    void paintEvent(QPaintEvent*) override {
        QPainter p(this);
        m_status->paintLine(p);
    }

private:
    StatusView* m_status;
};

StatusView::StatusView(ProcessingInfo& processingInfo, QWidget* parent)
    : QWidget(parent), m_processingInfo(processingInfo), m_bar(new BackgroundProgressBar(this)),
      m_line(new Line(this)) {
    // Twelve ticks at 80 ms each turn the spinner once every 960 ms.
    m_spin.setInterval(80);
    connect(&m_spin, &QTimer::timeout, this, [this] {
        m_spinStep = (m_spinStep + 1) % 12;
        m_line->update();
    });
    setMinimumHeight(30);
}

StatusView::~StatusView() = default;

QString StatusView::text(const StatusState& status) {
    using C = StatusState::Case;
    switch (status.state) {
    case C::downloading:
    case C::processing: return status.message;
    case C::uncompressing: return tr("Uncompressing…");
    case C::loading: return tr("Loading…");
    case C::failed: return status.error ? status.error->fullDescription() : QString();
    case C::ready: return tr("Ready");
    }
    return {};
}

double StatusView::barValue(const StatusState& status) {
    using C = StatusState::Case;
    return status.state == C::downloading || status.state == C::processing ? status.fraction : 0.0;
}

bool StatusView::showsSpinner(const StatusState& status) {
    using C = StatusState::Case;
    return status.state != C::failed && status.state != C::ready;
}

QSize StatusView::sizeHint() const {
    return {240, 30};
}

void StatusView::showEvent(QShowEvent* event) {
    QWidget::showEvent(event);
    // Replacing the pointer ends any earlier subscription, so showing the view twice never
    // delivers each value twice.
    m_stateSubscriber = std::make_unique<StatusSubscription>(
        m_processingInfo.preloadState(), [this](const StatusState& s) { setStatus(s); });
    updateSpinner();
}

void StatusView::hideEvent(QHideEvent* event) {
    QWidget::hideEvent(event);
    // The subscription stays, so values still arrive while hidden; only the spinner stops.
    m_spin.stop();
}

void StatusView::resizeEvent(QResizeEvent* event) {
    QWidget::resizeEvent(event);
    // Both children cover the whole banner; the line was made after the bar, so it stacks above
    // it.
    m_bar->setGeometry(rect());
    m_line->setGeometry(rect());
}

void StatusView::setStatus(const StatusState& status) {
    m_status = status;
    m_bar->setValue(barValue(status));
    setToolTip(PlainText::toolTip(text(status)));
    updateSpinner();
    m_line->update();
}

void StatusView::updateSpinner() {
    // The visibility test keeps a status that is delivered while hidden from restarting the timer.
    if (showsSpinner(m_status) && isVisible())
        m_spin.start();
    else
        m_spin.stop();
}

void StatusView::paintLine(QPainter& p) const {
    const bool failed = m_status.state == StatusState::Case::failed;
    const QColor fg = failed ? Palette::color(QStringLiteral("red")) : palette().color(QPalette::WindowText);
    paintLine(p, fg, 0.6);
    // Over the fill the line turns white, so that it stays readable on blue.
    const double filled = BackgroundProgressBar::fillWidth(barValue(m_status), width());
    // With a fraction of 0.5 on a 240-wide banner, the white copy is clipped to the left 120
    // points.
    if (filled > 0) {
        p.setClipRect(QRectF(0, 0, filled, height()));
        paintLine(p, Qt::white, 1.0);
    }
}

void StatusView::paintLine(QPainter& p, const QColor& fg, qreal opacity) const {
    p.setRenderHint(QPainter::Antialiasing);
    p.setOpacity(opacity);
    const int h = fontMetrics().height();
    QRectF indicator(5, (height() - h) / 2.0, h, h);
    qreal x = 5;
    if (showsSpinner(m_status)) {
        const QPointF c = indicator.center();
        for (int i = 0; i < 12; ++i) {
            QColor tick = fg;
            // Alpha ramps from 0.15 to 1.0 with each tick's distance after the current step. At
            // step 3, tick 3 gets 0/11 and is faintest, and tick 2 gets 11/11 and is darkest, so
            // advancing the step makes the bright tick seem to rotate.
            tick.setAlphaF(0.15 + 0.85 * (((i - m_spinStep + 12) % 12) / 11.0));
            p.setPen(QPen(tick, 2, Qt::SolidLine, Qt::RoundCap));
            const double a = (i * 30.0 - 90.0) * M_PI / 180.0;
            p.drawLine(c + QPointF(std::cos(a), std::sin(a)) * h * 0.25, c + QPointF(std::cos(a), std::sin(a)) * h * 0.45);
        }
        // The text starts after the indicator plus a gap: h + 7 after the spinner, h + 6 after the
        // warning sign, otherwise at 5.
        x += h + 1 + 6;
    } else if (m_status.state == StatusState::Case::failed) {
        IconMap::paint(&p, indicator, QStringLiteral("exclamationmark.triangle"), fg);
        x += h + 6;
    }
    p.setPen(fg);
    const QRectF textRect(x, 0, width() - x - 5, height());
    p.drawText(textRect, Qt::AlignLeft | Qt::AlignVCenter,
               fontMetrics().elidedText(text(m_status), Qt::ElideRight, int(textRect.width())));
}

} // namespace quillmarsh
