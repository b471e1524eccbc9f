#pragma once

#include <QList>
#include <QString>
#include <QWidget>
#include <functional>

class QLineEdit;
class QVBoxLayout;

namespace quillmarsh {

// An item of a multi-select list.
struct Selectable {
    QString id;
    QString name;
    bool isSelected = false;
};

// A searchable list of selectable items: a row per item whose name contains
// the search text (case-sensitive; all items when it is empty); clicking a
// row flips that item's selection in the full list.
class Multiselect : public QWidget {
    Q_OBJECT
public:
    using RowBuilder = std::function<QWidget*(const Selectable&)>;

    Multiselect(QList<Selectable> items, RowBuilder rowBuilder, const QString& searchText = QString(),
                QWidget* parent = nullptr);

    const QList<Selectable>& items() const { return m_items; }
    void setItems(const QList<Selectable>& items);
    QString searchText() const;
    void setSearchText(const QString& text);

    static QList<Selectable> shownItems(const QList<Selectable>& items, const QString& searchText);
    // The list with the first item of the tapped one's id flipped (unchanged when none has it).
    static QList<Selectable> toggled(QList<Selectable> items, const Selectable& tapped);

signals:
    void itemsChanged();

private:
    void rebuild();

    QList<Selectable> m_items;
    RowBuilder m_rowBuilder;
    QLineEdit* m_search;
    QVBoxLayout* m_rows;
};

} // namespace quillmarsh
