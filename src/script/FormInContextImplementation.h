#pragma once

#include <QJSValue>
#include <QObject>

namespace quillmarsh {

class JavascriptContext;

// Behind the script global NativeForm: shows a script's form to the user.
class FormInContextImplementation : public QObject {
    Q_OBJECT
public:
    explicit FormInContextImplementation(JavascriptContext& context) : m_context(context) {}

    // Script side: NativeForm.showForm(formString, callback). Returns at once;
    // the callback later gets (undefined, submitted form JSON) or an Error.
    Q_INVOKABLE void showForm(const QJSValue& formString, const QJSValue& callback);

private:
    JavascriptContext& m_context;
};

} // namespace quillmarsh
