#include "script/FormInContextImplementation.h"

#include "core/EvaluatorContext.h"
#include "core/FormRecord.h"
#include "script/ScriptDialogCall.h"

#include <QJSEngine>

namespace quillmarsh {

void FormInContextImplementation::showForm(bool isText, const QString& formString, int callback) {
    std::function<FormRecord(const FormRecord&)> operation;
    if (auto context = m_context.environment().context.lock())
        operation = context->showForm;
    showDialog<FormRecord, FormRecord>(m_context, isText, formString, callback, std::move(operation),
                                   [](JavascriptContext& context, const FormRecord& submitted) -> QJSValueList {
                                       return {QJSValue(), context.engine().toScriptValue(
                                                               QString::fromUtf8(submitted.toData()))};
                                   });
}

} // namespace quillmarsh
