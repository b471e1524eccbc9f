/*
 * Holds the JavaScript source of the bridge between scripts and native code, and hands it out with
 * its limits filled in. The source is one function expression. Called with the native logger,
 * form, table and communication objects, it answers [deliver, globals], where globals are the
 * Native objects that scripts see. A call with a callback stores it under an id from hold, which
 * gives 0 when there is no function, and passes that id to native code. Native code later answers
 * through deliver(id, ...args), which drops the entry before calling it, so a second delivery to
 * the same id, or any delivery to 0, does nothing. Storage calls instead answer their callback
 * before they return.
 */
#include "script/BridgeScript.h"

namespace quillmarsh {

namespace {

// The built-ins are taken before any script runs: a script that replaces
// them later cannot change what the bridge does. A done() result that is an
// array of strings alone crosses as a string list; any other travels as JSON
// text:
//   ""                      undefined
//   {"notArray": true}      anything else that is not an array
//   {"refused": message}    an array the conversion refuses
//   [element, ...]          element: a string, a finite number, an array of
//                           elements, {"n": "NaN" | "Infinity" | "-Infinity" | "-0"},
//                           {"s": text of any other value} or, at the top
//                           level only, {"ref": variable name}
const char* const bridgeSource = R"js((function (logger, form, table, communication) {
    "use strict";
    var maximumDepth = %1, maximumValues = %2;
    var isArray = Array.isArray, stringify = JSON.stringify, keysOf = Object.keys;
    var hasOwn = Object.prototype.hasOwnProperty, toText = String, apply = Reflect.apply;
    var replaceText = String.prototype.replace, codeUnit = String.prototype.charCodeAt;
    // Each read of a native method makes a new function object: the calls
    // that scripts make most often are read once.
    var readStorage = communication.getLocalStorage, writeStorage = communication.setLocalStorage;
    var doneWithTexts = communication.doneWithTexts;

    // The text reaches native code as UTF-8, which cannot carry a lone
    // surrogate; JSON's \u escape can, so every surrogate is written escaped.
    function escapeSurrogate(unit) { return "\\u" + codeUnit.call(unit, 0).toString(16); }
    function outputText(outputs) { return replaceText.call(stringify(outputs), /[\ud800-\udfff]/g, escapeSurrogate); }

    var pending = {}, lastId = 0;
    function hold(callback) {
        if (typeof callback !== "function")
            return 0;
        lastId = lastId % 2147483647 + 1;
        pending[lastId] = callback;
        return lastId;
    }
    function deliver(id) {
        var callback = pending[id];
        delete pending[id];
        if (callback === undefined)
            return;
        var args = [];
        for (var i = 1; i < arguments.length; ++i)
            args[i - 1] = arguments[i];
        // What the callback throws is the script's own business, as with any event.
        try { apply(callback, undefined, args); } catch (e) {}
    }

    // Local storage answers at once: its outcome is an Error, or else
    // undefined or the value read, and goes to the callback right away.
    function answerNow(callback, outcome, withValue) {
        if (typeof callback !== "function")
            return;
        try {
            if (outcome !== null && typeof outcome === "object")
                callback(outcome);
            else if (withValue)
                callback(undefined, outcome);
            else
                callback(undefined);
        } catch (e) {}
    }

    function Refusal(message) { this.message = message; }

    function textOf(value) {
        var text;
        try { text = stringify(value); } catch (e) {}
        if (typeof text === "string")
            return text;
        try { return toText(value); } catch (e) { return ""; }
    }

    function enter(array, ancestors, depth, budget) {
        for (var k = 0; k < depth; ++k)
            if (ancestors[k] === array)
                throw new Refusal("the output contains itself");
        if (depth >= maximumDepth)
            throw new Refusal("the output is nested deeper than " + maximumDepth + " levels");
        var length = array.length;
        budget.left -= length;
        // Checked before any element is read: a sparse array may claim 2^32 - 1 of them.
        if (budget.left < 0)
            throw new Refusal("the output holds more than " + maximumValues + " values");
        ancestors[depth] = array;
        return length;
    }

    function element(value, ancestors, depth, budget) {
        switch (typeof value) {
        case "string":
            return value;
        case "boolean":
            return value ? 1 : 0;
        case "number":
            if (value !== value || value === Infinity || value === -Infinity || (value === 0 && 1 / value < 0))
                return { n: toText(value === 0 ? "-0" : value) };
            return value;
        }
        if (!isArray(value))
            return { s: textOf(value) };
        var length = enter(value, ancestors, depth, budget);
        var list = [];
        for (var i = 0; i < length; ++i)
            list[i] = element(value[i], ancestors, depth + 1, budget);
        ancestors[depth] = undefined;
        return list;
    }

    // {type: "Ref", value: name} with only string members names a variable.
    function reference(value) {
        if (value === null || typeof value !== "object" || isArray(value))
            return undefined;
        var names = keysOf(value);
        for (var i = 0; i < names.length; ++i)
            if (typeof value[names[i]] !== "string")
                return undefined;
        if (!hasOwn.call(value, "type") || !hasOwn.call(value, "value") || value.type !== "Ref")
            return undefined;
        return { ref: value.value };
    }

    function encodeResult(result) {
        if (result === undefined)
            return "";
        if (!isArray(result))
            return stringify({ notArray: true });
        try {
            var ancestors = [], budget = { left: maximumValues };
            var length = enter(result, ancestors, 0, budget);
            var outputs = [];
            for (var i = 0; i < length; ++i) {
                var value = result[i];
                var named = reference(value);
                outputs[i] = named !== undefined ? named : element(value, ancestors, 1, budget);
            }
            return outputText(outputs);
        } catch (e) {
            if (e instanceof Refusal)
                return stringify({ refused: e.message });
            throw e;
        }
    }

    // An array of strings alone, the usual result, crosses as it is: no JSON
    // text to build, escape and parse again (a long string would be copied
    // four times). Copied into a plain array, so that what crosses is what
    // was checked.
    // A small one goes through one reused array: a block that ends with
    // done() then leaves no garbage of ours behind (a getter of the result
    // that calls done() again gets an array of its own).
    var reused = [], reusedBusy = false, reusedLength = 64;
    function plainTexts(result) {
        if (!isArray(result))
            return undefined;
        var length = result.length;
        if (length > maximumValues)
            return undefined;
        var texts = length <= reusedLength && !reusedBusy ? reused : [];
        if (texts === reused)
            reusedBusy = true;
        for (var i = 0; i < length; ++i) {
            var value = result[i];
            if (typeof value !== "string") {
                releaseTexts(texts);
                return undefined;
            }
            texts[i] = value;
        }
        return texts;
    }
    function releaseTexts(texts) {
        if (texts !== reused)
            return;
        reused.length = 0;
        reusedBusy = false;
    }

    // An array logs its non-empty string elements joined by one space; a
    // string logs itself; anything else logs nothing.
    function logText(value) {
        if (typeof value === "string")
            return value;
        if (!isArray(value))
            return undefined;
        var parts = [], count = 0, length = value.length;
        if (length > maximumValues)
            length = maximumValues;
        for (var i = 0; i < length; ++i) {
            var part = value[i];
            if (typeof part === "string" && part !== "")
                parts[count++] = part;
        }
        return parts.join(" ");
    }

    function dialogText(value) {
        return typeof value === "string" ? value : null;
    }

    var globals = {
        NativeLogger: {
            log: function (value) {
                var text = logText(value);
                if (text !== undefined)
                    logger.log(text);
            }
        },
        NativeForm: {
            showForm: function (formString, callback) {
                var text = dialogText(formString);
                form.showForm(text !== null, text || "", hold(callback));
            }
        },
        NativeTable: {
            showTable: function (tableString, callback) {
                var text = dialogText(tableString);
                table.showTable(text !== null, text || "", hold(callback));
            }
        },
        NativeCommunication: {
            setUpLocalStorage: function (callback) {
                answerNow(callback, communication.setUpLocalStorage(), false);
            },
            getLocalStorage: function (key, callback) {
                answerNow(callback, readStorage(toText(key)), true);
            },
            setLocalStorage: function (key, value, callback) {
                answerNow(callback, writeStorage(toText(key), toText(value)), false);
            },
            removeLocalStorage: function (key, unused, callback) {
                answerNow(callback, communication.removeLocalStorage(toText(key)), false);
            },
            done: function (result, callback) {
                var texts = plainTexts(result);
                if (texts !== undefined) {
                    try {
                        doneWithTexts(texts, hold(callback));
                    } finally {
                        releaseTexts(texts);
                    }
                } else
                    communication.done(encodeResult(result), hold(callback));
            },
            getContextValue: function (name, callback) {
                communication.getContextValue(toText(name), hold(callback));
            },
            openUrlSchema: function (url, callback) {
                communication.openUrlSchema(toText(url), hold(callback));
            },
            fetch: function (url, callback) {
                communication.fetch(toText(url), hold(callback));
            }
        }
    };
    return [deliver, globals];
}))js";

} // namespace

// Builds the text once, on the first call, and hands out the same object afterwards. The static is
// initialised only once, even when threads race for it. The reference stays valid until the
// program ends, so a caller may keep it.
const QString& BridgeScript::source() {
    // Each arg() replaces the lowest-numbered %n marker left in the text. The first puts
    // maximumDepth where %1 stands; after that %2 is the lowest marker and takes maximumValues.
    // Any percent-digit sequence added to the script would be substituted as well. The id
    // counter's "lastId % 2147483647" escapes only because a space follows the percent sign. That
    // counter yields ids 1 to 2147483647 and then wraps to 1, since 2147483647 % 2147483647 + 1 =
    // 1, which leaves 0 for a call without a callback.
    static const QString text = QString::fromUtf8(bridgeSource).arg(maximumDepth).arg(maximumValues);
    return text;
}

} // namespace quillmarsh
