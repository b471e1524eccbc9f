#include "script/FormInContextImplementation.h"

#include "core/EvaluatorContext.h"
#include "core/VornForm.h"
#include "script/ScriptDialogCall.h"

#include <QJSEngine>

namespace quillmarsh {

void FormInContextImplementation::showForm(bool isText, const QString& formString, int callback) {
    std::function<VornForm(const VornForm&)> operation;
    if (auto context = m_context.environment().context.lock())
        operation = context->showForm;
    showDialog<VornForm, VornForm>(m_context, isText, formString, callback, std::move(operation),
                                   [](JavascriptContext& context, const VornForm& submitted) -> QJSValueList {
                                       return {QJSValue(), context.engine().toScriptValue(
                                                               QString::fromUtf8(submitted.toData()))};
                                   });
}

} // namespace quillmarsh
