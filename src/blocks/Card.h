#pragma once

#include <QString>
#include <QWidget>

class QFrame;
class QLabel;

namespace quillmarsh {

// The framed panel of every group of settings in the block editor: a header
// (symbol, title, one-line description, optional trailing control) over a
// rule and the caller's content. A hard shadow is painted below and to the
// right of the card without enlarging its layout size.
class Card : public QWidget {
    Q_OBJECT
public:
    // `button` and `content` may be null; the card takes ownership.
    Card(const QString& icon, const QString& title, const QString& desc, QWidget* button, QWidget* content,
         QWidget* parent = nullptr);

    QWidget* content() const { return m_content; }

    // A settings card filling `owner`: 20 points of space above it and room
    // for its shadow at the right and below.
    static Card* fill(QWidget* owner, const QString& icon, const QString& title, const QString& desc,
                      QWidget* button, QWidget* content);
    // The thin rule between rows of a card.
    static QFrame* divider();
    // A plain-text label in the secondary text colour.
    static QLabel* secondaryLabel(const QString& text);

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    QWidget* m_content;
};

} // namespace quillmarsh
