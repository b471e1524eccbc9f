#pragma once

#include <QScrollArea>

class QVBoxLayout;

namespace quillmarsh {

class FormSection;

// A scrolling column of form sections on the muted list background: the one
// grouped list every screen uses, from settings pages to a running snippet's
// form.
class GroupedList : public QScrollArea {
    Q_OBJECT
public:
    explicit GroupedList(QWidget* parent = nullptr);

    // Appends a section the list takes over.
    void addSection(FormSection* section);
    // Appends a new section and returns it for its rows.
    FormSection* addSection(const QString& header = QString(), const QString& footer = QString());
    // Removes every section.
    void clear();

    int sectionCount() const;

private:
    QWidget* m_content;
    QVBoxLayout* m_sections;
};

} // namespace quillmarsh
