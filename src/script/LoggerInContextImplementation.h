#pragma once

#include <QObject>
#include <QString>

namespace quillmarsh {

// Behind the script global NativeLogger: writes script text to the in-app
// console. The bridge script turns the script's value into the text.
class LoggerInContextImplementation : public QObject {
    Q_OBJECT
public:
    using QObject::QObject;

    Q_INVOKABLE void log(const QString& text) { write(text); }

    static void write(const QString& text);
};

} // namespace quillmarsh
