#pragma once

#include "script/FormPresenter.h"

#include <QPointer>
#include <QWidget>

class QPushButton;

namespace quillmarsh {

class FormSection;
class GroupedList;
class NavigationBar;

// The form dialog: one grouped section per form section, a control per
// item bound to the presenter's form, and Cancel / Submit. With an empty form
// title the bar is hidden and only the Submit row at the end remains.
class DialogInput : public QWidget {
    Q_OBJECT
public:
    explicit DialogInput(FormPresenter* model, QWidget* parent = nullptr);

    FormPresenter* model() const { return m_model; }

private:
    void rebuild();
    void addItem(FormSection* section, int sectionIndex, int itemIndex);
    void updateButtons();

    QPointer<FormPresenter> m_model;
    NavigationBar* m_bar;
    GroupedList* m_list;
    QList<QPushButton*> m_buttons;
};

} // namespace quillmarsh
