#pragma once

#include "core/EvaluationError.h"
#include "core/JsonCoding.h"
#include "script/JavascriptContext.h"
#include "script/ScriptHost.h"
#include "script/ScriptText.h"

#include <QJSValue>
#include <exception>
#include <functional>

namespace quillmarsh {

// The text of a failure handed to a script: an EvaluationError's or a reading
// failure's full description; other exceptions as unknownError.
QString describeFailure(std::exception_ptr error);

// The shared steps of NativeForm.showForm and NativeTable.showTable in the
// script process: read the JSON text as a Record, ask the application to
// show it (`request`; it waits for the person there, never here), and answer
// the callback (only when it is a function) with success(the application's
// text) or with an Error. `isText` is false when the script gave no string;
// `available` whether the document can show the dialog at all.
template <typename Record>
void showDialog(JavascriptContext& context, ScriptWire::Type request, bool available, bool isText,
                const QString& text, int callback,
                std::function<QJSValueList(JavascriptContext&, const QString&)> success) {
    // A stopped run's script shows the person nothing more.
    if (context.isRetired())
        return;
    if (!isText) {
        context.answer(callback, {context.makeError(QStringLiteral("input formString is not function"))});
        return;
    }
    const auto fail = [&](const QString& message) {
        context.answer(callback, {context.makeError(message)});
    };
    const EvaluationError unavailable = EvaluationError::invalidConversion(
        QStringLiteral("cannot convert string to native object when calling showForm"));
    if (!available)
        return fail(unavailable.fullDescription());
    const auto bytes = encodeUtf8Strictly(text);
    if (!bytes)
        return fail(unavailable.fullDescription());
    try {
        (void)Record::fromJson(json::parse(*bytes));
    } catch (const DecodingError& e) {
        return fail(e.fullDescription());
    }
    ScriptHost& host = context.host();
    const quint64 id = host.nextId();
    ScriptWire::Writer message(request);
    message << id << text;
    host.request(id, message,
                 [owner = context.shared_from_this(), later = context.answerLater(callback),
                  success = std::move(success)](bool ok, const QString& answer) {
                     if (ok)
                         owner->answer(later, success(*owner, answer));
                     else
                         owner->answer(later, {owner->makeError(answer)});
                 });
}

} // namespace quillmarsh
