#pragma once

#include <QObject>
#include <QString>

namespace quillmarsh {

class JavascriptContext;

// Behind the script global NativeForm: shows a script's form to the user.
class FormInContextImplementation : public QObject {
    Q_OBJECT
public:
    explicit FormInContextImplementation(JavascriptContext& context) : m_context(context) {}

    // Script side: NativeForm.showForm(formString, callback). Returns at once;
    // the callback later gets (undefined, submitted form JSON) or an Error.
    // `isText` is false when the script gave no string.
    Q_INVOKABLE void showForm(bool isText, const QString& formString, int callback);

private:
    JavascriptContext& m_context;
};

} // namespace quillmarsh
