#pragma once

#include "core/EvaluationError.h"
#include "core/JsonCoding.h"
#include "script/JavascriptContext.h"
#include "script/ScriptHost.h"
#include "script/ScriptText.h"

#include <QJSValue>
#include <any>
#include <functional>

namespace quillmarsh {

// The text of a failure handed to a script: an EvaluationError's or a reading
// failure's full description; other exceptions as unknownError.
QString describeFailure(std::exception_ptr error);

// The shared steps of NativeForm.showForm and NativeTable.showTable: read
// the JSON text as a Record, run the host's blocking operation off the script
// thread, and answer the callback (only when it is a function) on the script
// thread with success(result) or with an Error. `isText` is false when the
// script gave no string.
template <typename Record, typename Result>
void showDialog(JavascriptContext& context, bool isText, const QString& text, int callback,
                std::function<Result(const Record&)> operation,
                std::function<QJSValueList(JavascriptContext&, const Result&)> success) {
    if (!isText) {
        context.answer(callback, {context.makeError(QStringLiteral("input formString is not function"))});
        return;
    }
    const auto fail = [&](const QString& message) {
        context.answer(callback, {context.makeError(message)});
    };
    const EvaluationError unavailable = EvaluationError::invalidConversion(
        QStringLiteral("cannot convert string to native object when calling showForm"));
    if (!operation)
        return fail(unavailable.fullDescription());
    const auto bytes = encodeUtf8Strictly(text);
    if (!bytes)
        return fail(unavailable.fullDescription());
    Record record;
    try {
        record = Record::fromJson(json::parse(*bytes));
    } catch (const DecodingError& e) {
        return fail(e.fullDescription());
    }
    // The operation waits for the user: never on the script thread.
    context.host().dispatch(
        ScriptHost::onNewThread,
        [operation = std::move(operation), record]() -> std::any { return operation(record); },
        [owner = context.shared_from_this(), later = context.answerLater(callback),
         success = std::move(success)](const std::any& result, std::exception_ptr error) {
            if (error)
                owner->answer(later, {owner->makeError(describeFailure(error))});
            else
                owner->answer(later, success(*owner, std::any_cast<const Result&>(result)));
        });
}

} // namespace quillmarsh
