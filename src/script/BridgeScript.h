#pragma once

#include <QString>

namespace quillmarsh {

// The script globals NativeLogger, NativeForm, NativeTable and
// NativeCommunication are plain script objects made by this script. They
// hand the native objects only strings and numbers (a script value kept by
// native code costs a page of persistent storage per call) and keep each
// callback in a table under a number; native code answers through
// `deliver(number, arguments...)`. Callbacks that are not functions get 0
// and are never called. Script values are converted here, where an interrupt
// can stop the conversion, with the limits below.
//
// The script evaluates to a function (logger, form, table, communication)
// returning [deliver, {NativeLogger: ..., NativeForm: ..., ...}].
class BridgeScript {
public:
    BridgeScript() = delete;

    // Nesting of arrays in a done() result, the outer array included.
    static constexpr int maximumDepth = 128;
    // Array elements in a done() result, all levels together, and the
    // elements of an array that NativeLogger.log looks at.
    static constexpr int maximumValues = 1 << 20;

    static const QString& source();
};

} // namespace quillmarsh
