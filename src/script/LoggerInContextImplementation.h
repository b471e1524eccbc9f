#pragma once

#include <QJSValue>
#include <QObject>

namespace quillmarsh {

// Behind the script global NativeLogger: writes script text to the in-app console.
class LoggerInContextImplementation : public QObject {
    Q_OBJECT
public:
    using QObject::QObject;

    // Script side: NativeLogger.log(value).
    Q_INVOKABLE void log(const QJSValue& value) { write(value); }

    // An array logs its string elements joined by one space (other elements
    // count as empty and are dropped); a string logs itself; anything else
    // logs nothing.
    static void write(const QJSValue& value);
};

} // namespace quillmarsh
