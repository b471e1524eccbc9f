#pragma once

#include "core/EvaluationError.h"
#include "core/TableRecord.h"

#include <QObject>
#include <functional>
#include <optional>

namespace quillmarsh {

// The table shown by one presentation of the table dialog and the callback
// that receives OK or Cancel. Only the first press answers.
class TablePresenter : public QObject {
    Q_OBJECT
    Q_PROPERTY(bool answered READ isAnswered NOTIFY answeredChanged)
public:
    using SubmitHandler = std::function<void(std::optional<EvaluationError>)>;

    TablePresenter(TableRecord table, SubmitHandler onSubmit, QObject* parent = nullptr);

    const TableRecord& table() const { return m_table; }
    void setTable(const TableRecord& table);

    const SubmitHandler& onSubmit() const { return m_onSubmit; }
    void setOnSubmit(SubmitHandler handler) { m_onSubmit = std::move(handler); }

    void ok();
    void cancel();
    bool isAnswered() const { return m_answered; }

signals:
    void tableChanged();
    void answeredChanged();

private:
    void answer(std::optional<EvaluationError> error);

    TableRecord m_table;
    SubmitHandler m_onSubmit;
    bool m_answered = false;
};

} // namespace quillmarsh
