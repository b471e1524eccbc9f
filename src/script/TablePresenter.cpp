#include "script/TablePresenter.h"

namespace quillmarsh {

TablePresenter::TablePresenter(TableRecord vornTable, SubmitHandler onSubmit, QObject* parent)
    : QObject(parent), m_vornTable(std::move(vornTable)), m_onSubmit(std::move(onSubmit)) {}

void TablePresenter::setVornTable(const TableRecord& table) {
    m_vornTable = table;
    emit vornTableChanged();
}

void TablePresenter::ok() { answer(std::nullopt); }

void TablePresenter::cancel() {
    answer(EvaluationError::userCancel(QStringLiteral("user clicked cancel in table view")));
}

void TablePresenter::answer(std::optional<EvaluationError> error) {
    if (m_answered || !m_onSubmit)
        return;
    m_answered = true;
    emit answeredChanged();
    SubmitHandler handler = m_onSubmit; // the handler may drop the manager
    handler(std::move(error));
}

} // namespace quillmarsh
