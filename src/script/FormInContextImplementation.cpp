/*
 * Forwards a script's NativeForm.showForm call to the shared dialog helper as a showForm request,
 * passing whether the host's settings carry the hasForm flag.
 */
#include "script/FormInContextImplementation.h"

#include "core/FormRecord.h"
#include "script/ScriptDialogCall.h"

#include <QJSEngine>

namespace quillmarsh {

void FormInContextImplementation::showForm(bool isText, const QString& formString, int callback) {
    const bool available = m_context.host().settings().flags & ScriptWire::hasForm;
    showDialog<FormRecord>(m_context, ScriptWire::Type::showForm, available, isText, formString, callback,
                           [](JavascriptContext& context, const QString& submitted) -> QJSValueList {
                               // A submission reaches the callback as undefined in the error slot,
                               // then the submitted text.
                               return {QJSValue(), context.engine().toScriptValue(submitted)};
                           });
}

} // namespace quillmarsh
