/*
 * A gauge widget that draws a memory-chip symbol in the colour for the shared monitor's fraction,
 * under a ring child that shows the same fraction. Show and hide events keep a process-wide count
 * of gauges on screen. Each gauge that comes on screen replaces the monitor's one-second timer,
 * and the last one to leave stops it. Each progressChanged from the monitor updates the ring, the
 * tooltip and the painted symbol.
 */
#include "app/MemoryIndicator.h"

#include "ui/ProgressCircle.h"
#include "core/MemoryInfo.h"
#include "ui/IconMap.h"
#include "ui/Palette.h"

#include <QCoreApplication>
#include <QPainter>
#include <QTimer>

namespace quillmarsh {

namespace {
// Counts the gauges whose m_monitoring is true, across all gauges in the process. As a
// function-local static it starts at zero on first use.
int& onScreen() {
    static int count = 0;
    return count;
}
} // namespace

MemoryIndicator::MemoryIndicator(MemoryInfo& memoryInfo, QWidget* parent)
    : QWidget(parent), m_memoryInfo(memoryInfo), m_circle(new ProgressCircle(memoryInfo.progress(), this)) {
    connect(&m_memoryInfo, &MemoryInfo::progressChanged, this, &MemoryIndicator::refresh);
    setToolTip(tr("Memory"));
}

// A gauge destroyed while shown still gives up its place in the count, and stops the timer if it
// was the last.
MemoryIndicator::~MemoryIndicator() {
    stopMonitoring();
}

int MemoryIndicator::gaugesOnScreen() {
    return onScreen();
}

QString MemoryIndicator::colourName() const {
    return ProgressCircle::colourName(m_memoryInfo.progress());
}

void MemoryIndicator::refresh() {
    const float value = m_memoryInfo.progress();
    m_circle->setProgress(value);
    // For example, a progress of 0.4237 gives the tooltip "Memory: 42.4%".
    setToolTip(tr("Memory: %1%").arg(double(value) * 100.0, 0, 'f', 1));
    update();
}

void MemoryIndicator::showEvent(QShowEvent* event) {
    QWidget::showEvent(event);
    startMonitoring();
}

void MemoryIndicator::hideEvent(QHideEvent* event) {
    QWidget::hideEvent(event);
    stopMonitoring();
}

void MemoryIndicator::startMonitoring() {
    // Guards against a second show event counting the same gauge twice.
    if (m_monitoring)
        return;
    m_monitoring = true;
    ++onScreen();
    // One timer per process: a gauge coming on screen replaces the running one,
    // so the first refresh comes one second from now.
    if (QTimer* old = m_memoryInfo.timer()) {
        old->stop();
        old->deleteLater();
    }
    auto* timer = new QTimer(QCoreApplication::instance());
    timer->setInterval(1000);
    MemoryInfo* info = &m_memoryInfo;
    // The monitor is the connection's context, so the connection is dropped if the monitor is
    // destroyed before the timer.
    connect(timer, &QTimer::timeout, info, [info] { info->timerTick(); });
    timer->start();
    m_memoryInfo.setTimer(timer);
    // Refreshes at once, so the gauge does not wait a second for its first value.
    refresh();
}

void MemoryIndicator::stopMonitoring() {
    if (!m_monitoring)
        return;
    m_monitoring = false;
    // With two gauges shown, hiding one takes the count from 2 to 1 and the timer keeps running.
    // Hiding the second takes it to 0 and stops the timer.
    if (--onScreen() > 0)
        return;
    if (QTimer* timer = m_memoryInfo.timer()) {
        timer->stop();
        timer->deleteLater();
        m_memoryInfo.setTimer(nullptr);
    }
}

void MemoryIndicator::resizeEvent(QResizeEvent* event) {
    QWidget::resizeEvent(event);
    m_circle->setGeometry(rect());
}

void MemoryIndicator::paintEvent(QPaintEvent*) {
    QPainter p(this);
    // The symbol fills half the shorter side and is centred. At 32 x 32 that is a 16 x 16 square
    // at (8, 8).
    const qreal side = qMin(width(), height()) * 0.5;
    IconMap::paint(&p, QRectF((width() - side) / 2, (height() - side) / 2, side, side),
                   QStringLiteral("memorychip.fill"), Palette::color(colourName()));
}

} // namespace quillmarsh
