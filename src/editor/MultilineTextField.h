#pragma once

#include <QString>
#include <QWidget>
#include <functional>
#include <optional>

class QLabel;
class QScrollArea;
class QTextEdit;

namespace quillmarsh {

// A multi-line text input that grows with its content up to an optional
// maximum height and then scrolls, shows a placeholder while empty, and can
// turn the return key into a done action.
class MultilineTextField : public QWidget {
    Q_OBJECT
    Q_PROPERTY(QString text READ text WRITE setText NOTIFY textChanged)
    Q_PROPERTY(qreal dynamicHeight READ dynamicHeight WRITE setDynamicHeight NOTIFY dynamicHeightChanged)
public:
    MultilineTextField(QString placeholder, QString text, qreal dynamicHeight, std::optional<qreal> maxHeight,
                       std::function<void()> onCommit, QWidget* parent = nullptr);

    QString text() const { return m_text; }
    // A change from outside: the view shows the new text at once.
    void setText(const QString& text);
    // The measured content height; written by the field (one turn of the event
    // loop after the measurement), kept by the caller.
    qreal dynamicHeight() const { return m_dynamicHeight; }
    void setDynamicHeight(qreal height);
    bool showingPlaceholder() const { return m_showingPlaceholder; }

    QTextEdit* textView() const { return m_view; }
    QScrollArea* scrollView() const { return m_scroll; }

signals:
    void textChanged(const QString& text);
    void dynamicHeightChanged(qreal height);

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;

private:
    void writeText(const QString& text);
    void recalculateHeight();
    void applyHeights();

    QString m_text;
    qreal m_dynamicHeight;
    std::optional<qreal> m_maxHeight;
    std::function<void()> m_onCommit;
    bool m_showingPlaceholder;
    QScrollArea* m_scroll;
    QTextEdit* m_view;
    QLabel* m_placeholder;
};

} // namespace quillmarsh
