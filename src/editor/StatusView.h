#pragma once

#include "core/ProcessingInfo.h"
#include "core/StatusState.h"

#include <QTimer>
#include <QWidget>
#include <memory>

namespace quillmarsh {

class StatusSubscription;

// The filled track behind the status banner; a value above 1 fills it.
class BackgroundProgressBar : public QWidget {
    Q_OBJECT
public:
    explicit BackgroundProgressBar(QWidget* parent = nullptr);
    double value() const { return m_value; }
    void setValue(double value);
    // The filled width for a width w.
    static double fillWidth(double value, double width);

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    double m_value = 0.0;
};

// The banner that shows the status of a document's model work: the progress
// bar behind a row of a spinner (or a warning sign) and a line of text. It
// follows the document's preload status from the moment it appears.
class StatusView : public QWidget {
    Q_OBJECT
public:
    explicit StatusView(ProcessingInfo& processingInfo, QWidget* parent = nullptr);
    ~StatusView() override;

    const StatusState& status() const { return m_status; }
    // The line of text shown for a status.
    static QString text(const StatusState& status);
    static double barValue(const StatusState& status);
    static bool showsSpinner(const StatusState& status);

    QSize sizeHint() const override;

protected:
    void showEvent(QShowEvent* event) override;
    void hideEvent(QHideEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;

private:
    class Line;
    void setStatus(const StatusState& status);
    void updateSpinner();
    // The spinner (or warning sign) and the text, drawn above the bar.
    void paintLine(QPainter& p) const;
    void paintLine(QPainter& p, const QColor& color, qreal opacity) const;

    ProcessingInfo& m_processingInfo;
    StatusState m_status = StatusState::ready();
    std::unique_ptr<StatusSubscription> m_stateSubscriber;
    BackgroundProgressBar* m_bar;
    QWidget* m_line;
    QTimer m_spin;
    int m_spinStep = 0;
};

} // namespace quillmarsh
