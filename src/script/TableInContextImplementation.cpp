#include "script/TableInContextImplementation.h"

#include "core/EvaluatorContext.h"
#include "core/TableRecord.h"
#include "script/ScriptDialogCall.h"

namespace quillmarsh {

void TableInContextImplementation::showTable(bool isText, const QString& tableString, int callback) {
    std::function<Unit(const TableRecord&)> operation;
    if (auto context = m_context.environment().context.lock(); context && context->showTable) {
        operation = [show = context->showTable](const TableRecord& table) {
            show(table);
            return Unit{};
        };
    }
    showDialog<TableRecord, Unit>(m_context, isText, tableString, callback, std::move(operation),
                                [](JavascriptContext&, const Unit&) -> QJSValueList { return {QJSValue()}; });
}

} // namespace quillmarsh
