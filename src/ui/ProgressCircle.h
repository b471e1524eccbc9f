#pragma once

#include <QVariantAnimation>
#include <QWidget>

namespace quillmarsh {

// A ring filled clockwise from the top with a fraction, over a faint track,
// both in the colour of the memory rule for that fraction.
class ProgressCircle : public QWidget {
    Q_OBJECT
public:
    explicit ProgressCircle(float progress = 0.0f, QWidget* parent = nullptr);

    float progress() const { return m_progress; }
    // Changes of the arc are animated unless `animated` is false.
    void setProgress(float progress, bool animated = true);
    // The part of the circle drawn: min(progress, 1), none for NaN or below 0.
    static double arcFraction(float progress);
    double shownFraction() const { return m_shown; }

    // "green" below 0.3, "yellow" below 0.8, "red" otherwise (NaN too).
    static QString colourName(float progress);

    QSize sizeHint() const override { return {32, 32}; }

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    float m_progress;
    double m_shown;
    QVariantAnimation m_animation;
};

} // namespace quillmarsh
