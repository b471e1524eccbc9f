/*
 * Holds the form edited in one presentation of the form dialog. The setters change a single answer
 * by section and item index. Submit and cancel hand a copy of the form to the submit handler, at
 * most once.
 */
#include "script/FormPresenter.h"

namespace quillmarsh {

FormPresenter::FormPresenter(FormRecord form, QObject* parent)
    : QObject(parent), m_form(std::move(form)) {}

void FormPresenter::setForm(const FormRecord& form) {
    m_form = form;
    emit formChanged();
}

// Out-of-range indices on either level yield null, which makes the setters ignore them.
FormItemRecord* FormPresenter::itemAt(int section, int item) {
    if (section < 0 || section >= m_form.sections.size())
        return nullptr;
    auto& items = m_form.sections[section].items;
    if (item < 0 || item >= items.size())
        return nullptr;
    return &items[item];
}

void FormPresenter::setVal(int section, int item, const QString& val) {
    FormItemRecord* target = itemAt(section, item);
    // An unchanged value emits nothing, so itemChanged fires only on a real change.
    if (!target || target->val == val)
        return;
    target->val = val;
    emit itemChanged(section, item);
}

void FormPresenter::setBoolVal(int section, int item, bool boolVal) {
    FormItemRecord* target = itemAt(section, item);
    if (!target || target->boolVal == boolVal)
        return;
    target->boolVal = boolVal;
    emit itemChanged(section, item);
}

void FormPresenter::submit() { answer(std::nullopt); }

void FormPresenter::cancel() {
    answer(EvaluationError::userCancel(QStringLiteral("the user canceled form submission")));
}

void FormPresenter::answer(std::optional<EvaluationError> error) {
    // Without a handler nothing is marked answered, so a press before setOnSubmit leaves the form
    // still answerable later.
    if (m_answered || !m_onSubmit)
        return;
    m_answered = true;
    emit answeredChanged();
    // Copies: the handler may drop the presenter (the sheet goes down).
    SubmitHandler handler = m_onSubmit;
    const FormRecord form = m_form;
    handler(std::move(error), form);
}

} // namespace quillmarsh
