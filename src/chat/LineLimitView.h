#pragma once

#include <QWidget>

class QLabel;

namespace quillmarsh {

// A bubble's text: whole, or cut to `limit` lines with a "More ..." hint when
// the text measured at least `limit` lines of 21 points when first shown.
// Whatever the text's length, the label lays out a bounded part of it (the
// hint then shows too); the whole text is read on the message's detail page.
class LineLimitView : public QWidget {
    Q_OBJECT
public:
    static constexpr int lineHeight = 21;
    // What a bubble lays out at most: a long reply is read on its detail page.
    static constexpr qsizetype shownCharacters = 4000;
    static constexpr qsizetype shownLines = 100;

    // The start of `text` within the bounds above, cut after a whole line where one ends in them.
    static QStringView boundedPart(QStringView text);

    LineLimitView(QString text, int limit, int height, bool showAll, QWidget* parent = nullptr);

    bool showAll() const { return m_showAll; }
    int measuredHeight() const { return m_height; }
    bool showsMore() const;
    // The text is longer than what the label shows.
    bool isCut() const { return m_cut; }
    QLabel* textLabel() const { return m_text; }
    void setTextColor(const QColor& color);

protected:
    void showEvent(QShowEvent* event) override;

private:
    void applyLimit();

    bool m_cut;
    int m_limit;
    int m_height;
    bool m_showAll;
    bool m_measured = false;
    QLabel* m_text;
    QLabel* m_more;
};

} // namespace quillmarsh
