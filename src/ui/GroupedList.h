#pragma once

#include <QScrollArea>

class QVBoxLayout;

namespace quillmarsh {

// A scrolling grouped list: sections of rows on rounded cards, each with an
// optional header above and footer below, on a muted background.
class GroupedList : public QScrollArea {
    Q_OBJECT
public:
    explicit GroupedList(QWidget* parent = nullptr);

    // Returns the card that addRow() fills.
    QWidget* addSection(const QString& header = QString(), const QString& footer = QString());
    // Adds a row to the card, with a separator line above all but the first.
    void addRow(QWidget* section, QWidget* row);
    // Removes every section.
    void clear();

    int sectionCount() const;

private:
    QWidget* m_content;
    QVBoxLayout* m_sections;
};

} // namespace quillmarsh
