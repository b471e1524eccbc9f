#pragma once

#include <QObject>
#include <QString>

namespace quillmarsh {

class JavascriptContext;

// Behind the script global NativeTable: shows a script's table to the user.
class TableInContextImplementation : public QObject {
    Q_OBJECT
public:
    explicit TableInContextImplementation(JavascriptContext& context) : m_context(context) {}

    // Script side: NativeTable.showTable(tableString, callback). Returns at
    // once; the callback later gets undefined (OK) or an Error.
    // `isText` is false when the script gave no string.
    Q_INVOKABLE void showTable(bool isText, const QString& tableString, int callback);

private:
    JavascriptContext& m_context;
};

} // namespace quillmarsh
