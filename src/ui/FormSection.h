#pragma once

#include <QLabel>
#include <QWidget>

class QVBoxLayout;

namespace quillmarsh {

// One row of a grouped form: an optional symbol, a title, an optional second
// line in the secondary colour and, for rows that lead somewhere, a chevron.
// A clickable row emits clicked() on a single click.
class FormRow : public QWidget {
    Q_OBJECT
public:
    FormRow(const QString& symbol, const QString& title, QWidget* parent = nullptr);

    void setSubtitle(const QString& subtitle);
    QString title() const { return m_title->text(); }
    QString subtitle() const { return m_subtitle->isHidden() ? QString() : m_subtitle->text(); }
    void setClickable(bool clickable, bool showChevron = true);
    void setTitleColour(const QString& colourName);
    void setSymbolColour(const QString& colourName);
    void setWrapsTitle(bool wraps);
    bool isClickable() const { return m_clickable; }

signals:
    void clicked();

protected:
    void mousePressEvent(QMouseEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;
    // Return, Enter or Space on a clickable row is a click.
    void keyPressEvent(QKeyEvent* event) override;
    void paintEvent(QPaintEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;
    void enterEvent(QEnterEvent* event) override;
    void leaveEvent(QEvent* event) override;

private:
    void elide();

    QLabel* m_symbol;
    QLabel* m_title;
    QLabel* m_subtitle;
    QLabel* m_chevron;
    QString m_fullTitle;
    QString m_symbolName;
    bool m_clickable = false;
    bool m_wraps = false;
    bool m_pressed = false;
    bool m_hovered = false;
};

// A group of rows on a rounded plate, with an optional header above it and an
// optional footer below, as in a settings form. The plate is hidden while the
// section has no rows.
class FormSection : public QWidget {
    Q_OBJECT
public:
    explicit FormSection(const QString& header = QString(), const QString& footer = QString(),
                         QWidget* parent = nullptr);

    // A row that lays out its own padding, such as a FormRow.
    void addRow(QWidget* row);
    // A bare control (a field, a label, a button), padded like a FormRow.
    void addControl(QWidget* control);
    // A title on the leading side and a control on the trailing side; returns
    // the title's label.
    QLabel* addLabelledControl(const QString& title, QWidget* control);
    void clearRows();
    int rowCount() const { return m_rows.size(); }
    QWidget* row(int index) const { return m_rows.value(index); }
    QString header() const { return m_header ? m_header->text() : QString(); }
    QString footer() const { return m_footer ? m_footer->text() : QString(); }

private:
    QLabel* m_header = nullptr;
    QLabel* m_footer = nullptr;
    QWidget* m_plate;
    QVBoxLayout* m_plateLayout;
    QList<QWidget*> m_rows;
    QList<QWidget*> m_dividers;
};

} // namespace quillmarsh
