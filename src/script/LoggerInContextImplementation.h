#pragma once

#include <QObject>
#include <QString>

namespace quillmarsh {

class JavascriptContext;

// Behind the script global NativeLogger: writes script text to the in-app
// console. The bridge script turns the script's value into the text.
class LoggerInContextImplementation : public QObject {
    Q_OBJECT
public:
    explicit LoggerInContextImplementation(JavascriptContext& context) : m_context(context) {}

    // Nothing of a stopped run's script reaches the console.
    Q_INVOKABLE void log(const QString& text);

    static void write(const QString& text);

private:
    JavascriptContext& m_context;
};

} // namespace quillmarsh
