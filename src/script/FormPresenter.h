#pragma once

#include "core/EvaluationError.h"
#include "core/FormRecord.h"

#include <QObject>
#include <functional>
#include <optional>

namespace quillmarsh {

// The form shown by one presentation of the form dialog and the callback
// that receives its outcome. The first Submit or Cancel answers; later
// presses do nothing, so the waiting request is resumed at most once.
class FormPresenter : public QObject {
    Q_OBJECT
    Q_PROPERTY(bool answered READ isAnswered NOTIFY answeredChanged)
public:
    using SubmitHandler = std::function<void(std::optional<EvaluationError>, const FormRecord&)>;

    explicit FormPresenter(FormRecord form, QObject* parent = nullptr);

    const FormRecord& form() const { return m_form; }
    void setForm(const FormRecord& form);

    const SubmitHandler& onSubmit() const { return m_onSubmit; }
    void setOnSubmit(SubmitHandler handler) { m_onSubmit = std::move(handler); }

    // Answers of the item at that position; the other answer field is left as sent.
    void setVal(int section, int item, const QString& val);
    void setBoolVal(int section, int item, bool boolVal);

    void submit();
    void cancel();
    bool isAnswered() const { return m_answered; }

signals:
    void formChanged();
    void itemChanged(int section, int item);
    void answeredChanged();

private:
    FormItemRecord* itemAt(int section, int item);
    void answer(std::optional<EvaluationError> error);

    FormRecord m_form;
    SubmitHandler m_onSubmit;
    bool m_answered = false;
};

} // namespace quillmarsh
