/*
 * Holds the table for one presentation of the table dialog and reports the first OK (no error) or
 * Cancel (a user-cancel error) to the submit handler. Later presses, and presses while no handler
 * is set, do nothing.
 */
#include "script/TablePresenter.h"

namespace quillmarsh {

TablePresenter::TablePresenter(TableRecord table, SubmitHandler onSubmit, QObject* parent)
    : QObject(parent), m_table(std::move(table)), m_onSubmit(std::move(onSubmit)) {}

void TablePresenter::setTable(const TableRecord& table) {
    m_table = table;
    emit tableChanged();
}

void TablePresenter::ok() { answer(std::nullopt); }

void TablePresenter::cancel() {
    answer(EvaluationError::userCancel(QStringLiteral("user clicked cancel in table view")));
}

void TablePresenter::answer(std::optional<EvaluationError> error) {
    if (m_answered || !m_onSubmit)
        return;
    // The object is marked answered before the handler runs, so a press from inside the handler
    // returns early.
    m_answered = true;
    emit answeredChanged();
    SubmitHandler handler = m_onSubmit; // the handler may drop the presenter
    handler(std::move(error));
}

} // namespace quillmarsh
