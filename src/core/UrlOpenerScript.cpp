/*
 * Builds the script that the URL opener block runs, from the block's url template. parseTemplate
 * cuts the template into literal texts and index paths on the input. scriptText writes that list
 * as compact JSON into the script's urlParts in place of the placeholder token, so the template
 * enters the script only as data. The script reads the block's input through NativeCommunication
 * only when some part is an index path, joins the parts into the url, opens it and calls done with
 * an empty list, or reports a failure as a case name and message. checkResult turns that reported
 * result back into an EvaluationError.
 */
#include "core/UrlOpenerScript.h"

#include "core/EvaluationError.h"

#include <QJsonDocument>
#include <QRegularExpression>
#include <optional>

namespace quillmarsh {

namespace {

// Promise chains only: the script engine has no async functions. Everything
// sits in one function scope so that no global outlives the block.
const char* const openerScript = R"js((function () {
    var DataTypeNames = {
        any: "any", array: "array", string: "string", number: "number", data: "data",
        image: "image", visionObservation: "visionObservation", textObservation: "textObservation"
    };
    var PayloadKinds = {
        string: "string", number: "number", data: "data",
        classificationObservations: "classificationObservations",
        recognizedObjectObservations: "recognizedObjectObservations",
        textObservations: "textObservations", array: "array"
    };
    // Literal texts and index paths on input, in order.
    var urlParts = __placeholder__;

    function InputError(message) { this.message = message; }

    function fromPayload(item) {
        var payload = item.payload;
        switch (item.type) {
        case DataTypeNames.array:
            return payload[PayloadKinds.array].value.map(fromPayload);
        case DataTypeNames.data:
            return payload[PayloadKinds.data].value;
        case DataTypeNames.number:
            return payload[PayloadKinds.number].value;
        case DataTypeNames.string:
            return payload[PayloadKinds.string].value;
        case DataTypeNames.textObservation:
            return payload[PayloadKinds.textObservations].value.slice();
        case DataTypeNames.visionObservation:
            return (payload[PayloadKinds.classificationObservations] ||
                    payload[PayloadKinds.recognizedObjectObservations]).value.slice();
        default:
            return undefined;
        }
    }

    function nativeCall(method, argument) {
        return new Promise(function (resolve, reject) {
            NativeCommunication[method](argument, function (error, result) {
                if (error)
                    reject(error);
                else
                    resolve(result);
            });
        });
    }

    function fillUrl(input) {
        return urlParts.map(function (part) {
            if (typeof part === "string")
                return part;
            var name = "input";
            var value = input;
            for (var i = 0; i < part.length; ++i) {
                name += "[" + part[i] + "]";
                value = Array.isArray(value) ? value[part[i]] : undefined;
            }
            if (value === undefined || value === null)
                throw new InputError(name + " has no value that can be put into a url");
            return String(value);
        }).join("");
    }

    function fail(error) {
        var message = error && error.message !== undefined ? String(error.message) : String(error);
        NativeLogger.log([message]);
        NativeCommunication.done([error instanceof InputError ? "mismatchInput" : "unknownError", message],
                                 function () {});
    }

    // A url without placeholders is opened as written: a block without inputs
    // has no "input" that could be read.
    function readInput() {
        var needed = urlParts.some(function (part) { return typeof part !== "string"; });
        if (!needed)
            return Promise.resolve(undefined);
        return nativeCall("getContextValue", "input").then(function (text) {
            return fromPayload(JSON.parse(text));
        });
    }

    function main() {
        return readInput().then(function (input) {
            return nativeCall("openUrlSchema", fillUrl(input));
        }).then(function () {
            return nativeCall("done", []);
        });
    }

    main().catch(fail);
})();
)js";

// Appears once in openerScript, as the value assigned to urlParts.
const QString placeholderToken = QStringLiteral("__placeholder__");

// The indices of a placeholder body such as "input[0][1]"; nothing for any other text.
std::optional<QJsonArray> indexPath(const QString& body) {
    // Accepts input followed by any number of bracketed indices, with blanks allowed around each
    // part. The limit of nine digits per index keeps every index within int range for toInt.
    static const QRegularExpression pathPattern(
        QStringLiteral(R"(^\s*input((?:\s*\[\s*\d{1,9}\s*\])*)\s*$)"));
    static const QRegularExpression indexPattern(QStringLiteral(R"(\d+)"));
    // For example "input" gives [], " input [2][0] " gives [2, 0], and "input.name" or "input[-1]"
    // gives nothing.
    const QRegularExpressionMatch match = pathPattern.match(body);
    if (!match.hasMatch())
        return std::nullopt;
    QJsonArray path;
    // Group 1 holds only the bracket part, so every digit run in it is one index, in order.
    auto indices = indexPattern.globalMatch(match.captured(1));
    while (indices.hasNext())
        path.append(indices.next().captured().toInt());
    return path;
}

} // namespace

QJsonArray UrlOpenerScript::parseTemplate(const QString& url) {
    QJsonArray parts;
    QString literal;
    qsizetype i = 0;
    while (i < url.size()) {
        // A dollar sign not followed by an opening brace, including one at the very end, stays
        // literal text.
        if (url.at(i) != QLatin1Char('$') || i + 1 >= url.size() || url.at(i + 1) != QLatin1Char('{')) {
            literal += url.at(i++);
            continue;
        }
        // The first closing brace ends the placeholder, so a body cannot hold braces; "${input${}"
        // has the body "input${" and is rejected as unsupported.
        const qsizetype close = url.indexOf(QLatin1Char('}'), i + 2);
        if (close < 0)
            throw EvaluationError::invalidExpression(QStringLiteral("unterminated placeholder in url: ") + url.mid(i));
        const auto path = indexPath(url.mid(i + 2, close - i - 2));
        if (!path)
            throw EvaluationError::invalidExpression(
                QStringLiteral("unsupported placeholder ") + url.mid(i, close - i + 1) +
                QStringLiteral(" in url: only ${input} and index paths on it such as ${input[0]} are allowed"));
        // The pending literal is flushed only when it is not empty, so adjacent placeholders give
        // consecutive arrays; for example "a/${input[0]}${input}" yields ["a/", [0], []].
        if (!literal.isEmpty())
            parts.append(literal);
        literal.clear();
        parts.append(*path);
        i = close + 1;
    }
    if (!literal.isEmpty())
        parts.append(literal);
    // An empty url gives an empty array, which the script joins into an empty url.
    return parts;
}

QString UrlOpenerScript::scriptText(const QString& url) {
    // Compact JSON made of strings and integer arrays is also a valid script literal, apart from
    // the two separators handled next.
    QString parts = QString::fromUtf8(QJsonDocument(parseTemplate(url)).toJson(QJsonDocument::Compact));
    // JSON allows the two line separators inside strings; older script grammars do not.
    parts.replace(QChar(0x2028), QStringLiteral("\\u2028")).replace(QChar(0x2029), QStringLiteral("\\u2029"));
    return QString::fromUtf8(openerScript).replace(placeholderToken, parts);
}

void UrlOpenerScript::checkResult(const ValueList& result) {
    // An empty list is what the script passes to done on success.
    if (result.isEmpty())
        return;
    // Only a pair of texts carrying one of the two case names maps to its own error. A pair with
    // any other name, or any other shape, becomes unknownError with a fixed message. For example
    // ["mismatchInput", "input[1] has no value that can be put into a url"] throws mismatchInput
    // with that message.
    if (result.size() == 2 && result[0].isText() && result[1].isText()) {
        if (result[0].text() == QStringLiteral("mismatchInput"))
            throw EvaluationError::mismatchInput(result[1].text());
        if (result[0].text() == QStringLiteral("unknownError"))
            throw EvaluationError::unknownError(result[1].text());
    }
    throw EvaluationError::unknownError(QStringLiteral("the url opener script returned an unexpected result"));
}

} // namespace quillmarsh
