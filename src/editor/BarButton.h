#pragma once

#include <QAbstractButton>

namespace quillmarsh {

// A symbol button of the top bar: the symbol in the accent colour (faded while
// disabled), with an optional unread dot above its trailing side.
class BarButton : public QAbstractButton {
    Q_OBJECT
public:
    BarButton(const QString& symbol, const QString& toolTip, QWidget* parent = nullptr);

    const QString& symbol() const { return m_symbol; }
    void setSymbol(const QString& symbol);
    bool showsDot() const { return m_dot; }
    void setShowsDot(bool dot);

    QSize sizeHint() const override { return {44, 40}; }

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    QString m_symbol;
    bool m_dot = false;
};

} // namespace quillmarsh
