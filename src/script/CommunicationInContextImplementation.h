#pragma once

#include "core/TypeAnnotion.h"
#include "core/Value.h"
#include "script/ReturnPayload.h"

#include <QJSValue>
#include <QObject>
#include <QUrl>
#include <functional>
#include <memory>

namespace quillmarsh {

class JavascriptContext;
class SqliteDatabase;

// Behind the script global NativeCommunication: per-snippet local storage,
// fetch, URL opening, context values and the completion call `done`.
// Every method answers through its last argument, the callback.
class CommunicationInContextImplementation : public QObject {
    Q_OBJECT
public:
    using ReturnPayload = quillmarsh::ReturnPayload;
    using ReturnPayloadEnum = quillmarsh::ReturnPayloadEnum;
    using VNClassificationObservationPayload = quillmarsh::VNClassificationObservationPayload;
    using VNRecognizedObjectObservationPayload = quillmarsh::VNRecognizedObjectObservationPayload;
    using VNRecognizedTextPayload = quillmarsh::VNRecognizedTextPayload;
    using VNRecognizedTextObservationPayload = quillmarsh::VNRecognizedTextObservationPayload;
    // Opens a URL on the GUI thread; true when it was opened.
    using UrlOpener = std::function<bool(const QUrl&)>;

    explicit CommunicationInContextImplementation(JavascriptContext& context);
    ~CommunicationInContextImplementation() override;

    // Script side, in the order of the exported interface.
    Q_INVOKABLE void setUpLocalStorage(const QJSValue& callback);
    Q_INVOKABLE void getLocalStorage(const QJSValue& key, const QJSValue& callback);
    Q_INVOKABLE void setLocalStorage(const QJSValue& key, const QJSValue& value, const QJSValue& callback);
    Q_INVOKABLE void removeLocalStorage(const QJSValue& key, const QJSValue& unused, const QJSValue& callback);
    Q_INVOKABLE void done(const QJSValue& result, const QJSValue& callback);
    Q_INVOKABLE void getContextValue(const QJSValue& name, const QJSValue& callback);
    Q_INVOKABLE void openUrlSchema(const QJSValue& url, const QJSValue& callback);
    Q_INVOKABLE void fetch(const QJSValue& url, const QJSValue& callback);

    // Creates the "key_value" table when missing; throws unknownError
    // "Db is not initialized" without an open connection, SqliteError otherwise.
    void createLocalStorageTable();

    // The per-snippet folder "<namespace>.program" under the cache folder. A
    // namespace that is not a plain file name is replaced by its SHA-256.
    // Throws EvaluationError (no cache folder, or a path outside it).
    static QString programFolderPath(const QString& nameSpace);

    static ReturnPayload makeReturnPayload(const TypeAnnotion& annotation, const Value& value);
    static QList<VNClassificationObservationPayload> makeClassificationObservationPayloads(const ValueList& list);
    static QList<VNRecognizedObjectObservationPayload> makeRecognizedObjectObservationPayloads(const ValueList& list);
    static QList<VNRecognizedTextObservationPayload> makeTextObservationPayloads(const ValueList& list);

    // Process-wide; the default asks the desktop to open the URL. Tests
    // install their own so that no real program is launched.
    static void setUrlOpener(UrlOpener opener);
    static UrlOpener urlOpener();

private:
    // Runs a storage step that needs the connection and answers its outcome.
    void withDatabase(const QJSValue& callback, const std::function<QJSValueList(SqliteDatabase&)>& step);
    Value fromScript(const QJSValue& value);
    Value resolveReference(const QJSValue& element);

    JavascriptContext& m_context;
    std::unique_ptr<SqliteDatabase> db;
};

} // namespace quillmarsh
