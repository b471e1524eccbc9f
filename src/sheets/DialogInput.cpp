/*
 * Builds the form's controls from the presenter and sends every edit back to it. Each control
 * reports a change with the section and item index it was built from. formChanged rebuilds the
 * whole list from the presenter's form. Both bar buttons and the Submit row call the presenter's
 * cancel or submit, and all of them are disabled once the presenter reports that it is answered.
 */
#include "sheets/DialogInput.h"

#include "ui/FormSection.h"
#include "ui/GroupedList.h"
#include "ui/NavigationBar.h"
#include "script/FormPresenter.h"
#include "ui/Palette.h"

#include <QCheckBox>
#include <QComboBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QVBoxLayout>

namespace quillmarsh {

DialogInput::DialogInput(FormPresenter* model, QWidget* parent) : QWidget(parent), m_model(model) {
    Q_ASSERT(model);
    setObjectName(QStringLiteral("dialogInput"));
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(0);
    m_bar = new NavigationBar(this);
    QPushButton* cancel = m_bar->addLeadingButton(tr("Cancel"));
    cancel->setObjectName(QStringLiteral("cancelButton"));
    QPushButton* submit = m_bar->addTrailingButton(tr("Submit"), true);
    submit->setObjectName(QStringLiteral("submitBarButton"));
    connect(cancel, &QPushButton::clicked, model, &FormPresenter::cancel);
    connect(submit, &QPushButton::clicked, model, &FormPresenter::submit);
    // The first two entries are the bar's Cancel and Submit. rebuild keeps these two and appends
    // the Submit row button it makes.
    m_buttons << cancel << submit;
    column->addWidget(m_bar);
    m_list = new GroupedList(this);
    column->addWidget(m_list, 1);

    connect(model, &FormPresenter::formChanged, this, &DialogInput::rebuild);
    connect(model, &FormPresenter::answeredChanged, this, &DialogInput::updateButtons);
    rebuild();
}

void DialogInput::rebuild() {
    const FormRecord& form = m_model->form();
    m_bar->setTitle(form.title);
    m_bar->setVisible(!form.title.isEmpty());
    // Trims the list back to the two bar buttons, so it does not keep the previous rebuild's
    // Submit row button.
    m_buttons = m_buttons.mid(0, 2);
    m_list->clear();
    for (int s = 0; s < form.sections.size(); ++s) {
        const FormSectionRecord& section = form.sections[s];
        FormSection* card = m_list->addSection(section.header.value_or(QString()), section.footer.value_or(QString()));
        for (int i = 0; i < section.items.size(); ++i)
            addItem(card, s, i);
    }
    // A section with no header, after the form's own sections, that holds only the Submit row;
    // Submit stays reachable even when the bar is hidden.
    FormSection* last = m_list->addSection();
    auto* submit = new QPushButton(tr("Submit"));
    submit->setObjectName(QStringLiteral("submitButton"));
    submit->setProperty("barButton", true);
    submit->setStyleSheet(QStringLiteral("QPushButton { border: none; background: transparent; color: %1; }"
                                         "QPushButton:disabled { color: %2; }")
                              .arg(Palette::color(QStringLiteral("blue")).name(),
                                   Palette::color(QStringLiteral("gray")).name()));
    submit->setCursor(Qt::PointingHandCursor);
    connect(submit, &QPushButton::clicked, m_model, &FormPresenter::submit);
    m_buttons << submit;
    last->addControl(submit);
    // Applies the answered state to the new Submit row as well.
    updateButtons();
}

void DialogInput::addItem(FormSection* section, int s, int i) {
    // The handlers capture s and i by value and name the item through them when they call setVal
    // or setBoolVal.
    const FormItemRecord& item = m_model->form().sections[s].items[i];
    FormPresenter* model = m_model;
    switch (item.type.kind) {
    case InputFieldType::Case::text: {
        auto* edit = new QLineEdit(item.val);
        edit->setPlaceholderText(item.type.title);
        edit->setFrame(false);
        edit->setObjectName(QStringLiteral("formText"));
        // textEdited fires only when the user types, not when the text is set, so the starting
        // value is not sent back.
        connect(edit, &QLineEdit::textEdited, model,
                [model, s, i](const QString& text) { model->setVal(s, i, text); });
        section->addControl(edit);
        break;
    }
    case InputFieldType::Case::options: {
        auto* combo = new QComboBox;
        combo->setObjectName(QStringLiteral("formChoice"));
        combo->setMinimumWidth(160);
        for (const InputFieldOption& option : item.type.options)
            combo->addItem(option.text, option.val);
        // A val that names no option shows no choice and comes back unchanged.
        combo->setCurrentIndex(combo->findData(item.val));
        connect(combo, &QComboBox::activated, model, [model, combo, s, i](int index) {
            // The index is -1 when nothing is chosen. The option's stored val, not its shown text,
            // is what goes back.
            if (index >= 0)
                model->setVal(s, i, combo->itemData(index).toString());
        });
        section->addLabelledControl(item.type.title, combo);
        break;
    }
    case InputFieldType::Case::toggle: {
        auto* check = new QCheckBox;
        check->setObjectName(QStringLiteral("formToggle"));
        check->setChecked(item.boolVal);
        // Connected after setChecked, so the starting value does not call setBoolVal.
        connect(check, &QCheckBox::toggled, model, [model, s, i](bool on) { model->setBoolVal(s, i, on); });
        section->addLabelledControl(item.type.title, check);
        break;
    }
    }
}

void DialogInput::updateButtons() {
    // Once answered, every button, the Submit row included, is disabled; the fields stay editable.
    const bool open = !m_model->isAnswered();
    for (QPushButton* button : std::as_const(m_buttons))
        button->setEnabled(open);
}

} // namespace quillmarsh
