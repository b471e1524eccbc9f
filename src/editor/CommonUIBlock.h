#pragma once

#include "core/Expression.h"

#include <QColor>
#include <QWidget>
#include <functional>

namespace quillmarsh {

// The card of one block: the kind symbol, a summary of the inputs and of the
// outputs, and the caller's button view at the right end, on two offset plates.
// It shows no text and changes nothing; the caller sets its foreground colour.
class CommonUIBlock : public QWidget {
    Q_OBJECT
public:
    // What one annotation summary shows.
    struct Summary {
        QString arrow;        // "arrow.down" for the inputs, "arrow.up" for the outputs
        TypeAnnotion first;   // only the first annotation gets an icon
        bool more = false;    // the "ellipsis" mark for two or more annotations
    };

    static constexpr int kPlateHeight = 50;
    static constexpr int kPlateOffset = 5;

    CommonUIBlock(const Expression& expression, QWidget* buttonView,
                  std::function<void()> onDeleteButtonClick = {}, QWidget* parent = nullptr);

    const Expression& expression() const { return m_expression; }
    void setExpression(const Expression& expression);
    QWidget* buttonView() const { return m_buttonView; }
    const std::function<void()>& onDeleteButtonClick() const { return m_onDeleteButtonClick; }

    QColor foreground() const;
    void setForeground(const QColor& color);

    // The summaries a block shows, inputs first; absent lists give none.
    static QList<Summary> summaries(const Expression& expression);
    // The name a person knows a block kind by (its catalogue name); the card's tooltip.
    static QString blockName(ASTType type);

    QSize sizeHint() const override;
    QSize minimumSizeHint() const override;

protected:
    bool event(QEvent* event) override;
    void paintEvent(QPaintEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;

private:
    void placeButtonView();
    qreal summaryWidth(const Summary& summary) const;

    Expression m_expression;
    QWidget* m_buttonView;
    std::function<void()> m_onDeleteButtonClick;
    QColor m_foreground;
};

} // namespace quillmarsh
