#pragma once

#include <QWidget>

class QLabel;

namespace quillmarsh {

// A bubble's text: whole, or cut to `limit` lines with a "More ..." hint when
// the text measured at least `limit` lines of 21 points when first shown.
class LineLimitView : public QWidget {
    Q_OBJECT
public:
    static constexpr int lineHeight = 21;

    LineLimitView(QString text, int limit, int height, bool showAll, QWidget* parent = nullptr);

    bool showAll() const { return m_showAll; }
    int measuredHeight() const { return m_height; }
    bool showsMore() const;
    QLabel* textLabel() const { return m_text; }
    void setTextColor(const QColor& color);

protected:
    void showEvent(QShowEvent* event) override;

private:
    void applyLimit();

    QString m_fullText;
    int m_limit;
    int m_height;
    bool m_showAll;
    bool m_measured = false;
    QLabel* m_text;
    QLabel* m_more;
};

} // namespace quillmarsh
