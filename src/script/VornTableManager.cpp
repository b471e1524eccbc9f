/*
 * Keeps the table of one dialog on show and passes the first OK (no error) or Cancel (a
 * user-cancel error) to the submit handler. Any later press, or one made while no handler is set,
 * is dropped.
 */
#include "script/VornTableManager.h"

namespace quillmarsh {

VornTableManager::VornTableManager(TableRecord vornTable, SubmitHandler onSubmit, QObject* parent)
    : QObject(parent), m_vornTable(std::move(vornTable)), m_onSubmit(std::move(onSubmit)) {}

void VornTableManager::setVornTable(const TableRecord& table) {
    m_vornTable = table;
    emit vornTableChanged();
}

void VornTableManager::ok() { answer(std::nullopt); }

void VornTableManager::cancel() {
    answer(EvaluationError::userCancel(QStringLiteral("user clicked cancel in table view")));
}

void VornTableManager::answer(std::optional<EvaluationError> error) {
    if (m_answered || !m_onSubmit)
        return;
    // This is set and announced before the call, so a press from within the handler returns early.
    m_answered = true;
    emit answeredChanged();
    SubmitHandler handler = m_onSubmit; // the handler may drop the manager
    handler(std::move(error));
}

} // namespace quillmarsh
