#pragma once

#include <QWidget>

namespace quillmarsh {

// A short arc turning over a faint ring, while something loads.
class BusyIndicator : public QWidget {
    Q_OBJECT
public:
    explicit BusyIndicator(QWidget* parent = nullptr, int side = 32);
    QSize sizeHint() const override { return {m_side, m_side}; }

protected:
    void paintEvent(QPaintEvent* event) override;
    void timerEvent(QTimerEvent* event) override;
    void showEvent(QShowEvent* event) override;
    void hideEvent(QHideEvent* event) override;

private:
    int m_side;
    int m_timer = 0;
    int m_angle = 0;
};

} // namespace quillmarsh
