#pragma once

#include <QWidget>

namespace quillmarsh {

class MemoryInfo;
class ProgressCircle;

// The memory gauge: a ring with the monitor's fraction around a memory-chip
// symbol, coloured by the memory rule. While at least one gauge is on screen,
// in any window, the monitor is refreshed once a second; each gauge that comes
// on screen restarts that one timer.
class MemoryIndicator : public QWidget {
    Q_OBJECT
public:
    explicit MemoryIndicator(MemoryInfo& memoryInfo, QWidget* parent = nullptr);
    ~MemoryIndicator() override;

    ProgressCircle* circle() const { return m_circle; }
    QString colourName() const;
    // Gauges on screen now, in the whole process.
    static int gaugesOnScreen();

    QSize sizeHint() const override { return {32, 32}; }

protected:
    void showEvent(QShowEvent* event) override;
    void hideEvent(QHideEvent* event) override;
    void paintEvent(QPaintEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;

private:
    void startMonitoring();
    void stopMonitoring();
    void refresh();

    MemoryInfo& m_memoryInfo;
    ProgressCircle* m_circle;
    bool m_monitoring = false;
};

} // namespace quillmarsh
