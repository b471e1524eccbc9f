#pragma once

#include <QLabel>
#include <QScrollArea>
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

// A titled group of rows on a rounded plate, as in a settings form.
class FormSection : public QWidget {
    Q_OBJECT
public:
    explicit FormSection(const QString& header, QWidget* parent = nullptr);

    void addRow(QWidget* row);
    void clearRows();
    int rowCount() const { return m_rows.size(); }
    QWidget* row(int index) const { return m_rows.value(index); }
    QString header() const { return m_header->text(); }

private:
    QLabel* m_header;
    QWidget* m_plate;
    QVBoxLayout* m_plateLayout;
    QList<QWidget*> m_rows;
    QList<QWidget*> m_dividers;
};

// A scrolling column of form sections on the list background.
class FormPage : public QScrollArea {
    Q_OBJECT
public:
    explicit FormPage(QWidget* parent = nullptr);
    void addSection(FormSection* section);
    void insertSection(int index, FormSection* section);
    QVBoxLayout* column() const { return m_column; }

private:
    QVBoxLayout* m_column;
};

} // namespace quillmarsh
