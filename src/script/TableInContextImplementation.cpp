/*
 * Forwards a script's showTable call to the shared dialog helper and marks it unavailable when the
 * host's settings lack the table flag. On success the callback gets a single undefined value.
 */
#include "script/TableInContextImplementation.h"

#include "core/TableRecord.h"
#include "script/ScriptDialogCall.h"

namespace quillmarsh {

void TableInContextImplementation::showTable(bool isText, const QString& tableString, int callback) {
    const bool available = m_context.host().settings().flags & ScriptWire::hasTable;
    showDialog<TableRecord>(m_context, ScriptWire::Type::showTable, available, isText, tableString, callback,
                            [](JavascriptContext&, const QString&) -> QJSValueList { return {QJSValue()}; });
}

} // namespace quillmarsh
