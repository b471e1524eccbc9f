#pragma once

#include <QJSValue>
#include <QObject>

namespace quillmarsh {

class JavascriptContext;

// Behind the script global NativeTable: shows a script's table to the user.
class TableInContextImplementation : public QObject {
    Q_OBJECT
public:
    explicit TableInContextImplementation(JavascriptContext& context) : m_context(context) {}

    // Script side: NativeTable.showTable(tableString, callback). Returns at
    // once; the callback later gets undefined (OK) or an Error.
    Q_INVOKABLE void showTable(const QJSValue& tableString, const QJSValue& callback);

private:
    JavascriptContext& m_context;
};

} // namespace quillmarsh
