#pragma once

#include "core/Continuation.h"
#include "core/TypeAnnotion.h"
#include "core/Value.h"
#include "script/ReturnPayload.h"
#include "script/ScriptWire.h"
#include "script/SqliteDatabase.h"

#include <QElapsedTimer>
#include <QJSValue>
#include <QJsonArray>
#include <QObject>
#include <QPointer>
#include <QUrl>
#include <functional>
#include <memory>
#include <optional>

#include <variant>

class QNetworkReply;

namespace quillmarsh {

class EvaluatorContext;
class JavascriptContext;

// Behind the script global NativeCommunication: per-snippet local storage,
// fetch, URL opening, context values and the completion call `done`. Lives in
// the script process; the statics below are the application's side of the
// calls that need the document (done, context values, URL opening).
// The local-storage methods answer at once: they return their outcome (an
// Error object, or else undefined or the value read), which the bridge
// script hands to the script's callback. Every other method answers through
// its last argument, the number under which the bridge script keeps the
// script's callback (0: none).
class CommunicationInContextImplementation : public QObject {
    Q_OBJECT
public:
    using ReturnPayload = quillmarsh::ReturnPayload;
    using ReturnPayloadEnum = quillmarsh::ReturnPayloadEnum;
    using ClassificationObservationPayload = quillmarsh::ClassificationObservationPayload;
    using RecognizedObjectObservationPayload = quillmarsh::RecognizedObjectObservationPayload;
    using RecognizedTextPayload = quillmarsh::RecognizedTextPayload;
    using RecognizedTextObservationPayload = quillmarsh::RecognizedTextObservationPayload;
    // Opens a URL on the GUI thread; true when it was opened.
    using UrlOpener = std::function<bool(const QUrl&)>;

    explicit CommunicationInContextImplementation(JavascriptContext& context);
    ~CommunicationInContextImplementation() override;

    // Script side, in the order of the exported interface.
    Q_INVOKABLE QJSValue setUpLocalStorage();
    Q_INVOKABLE QJSValue getLocalStorage(const QString& key);
    Q_INVOKABLE QJSValue setLocalStorage(const QString& key, const QString& value);
    Q_INVOKABLE QJSValue removeLocalStorage(const QString& key);
    // `result` is the bridge script's JSON encoding of the script's value.
    Q_INVOKABLE void done(const QString& result, int callback);
    // done() for the usual result, an array of strings alone, as it is.
    Q_INVOKABLE void doneWithTexts(const QStringList& texts, int callback);
    Q_INVOKABLE void getContextValue(const QString& name, int callback);
    Q_INVOKABLE void openUrlSchema(const QString& url, int callback);
    Q_INVOKABLE void fetch(const QString& url, int callback);

    // Ends every transfer that fetch has under way, without answering its
    // callback: its run was stopped.
    void stopTransfers();
    // The largest response body fetch hands to a script: QUILLMARSH_FETCH_MAX_BYTES,
    // 64 MiB when unset or not a positive number.
    static qint64 fetchBodyLimit();
    // How long a fetch may go without receiving anything: QUILLMARSH_FETCH_TIMEOUT_MS,
    // 60 s when unset or not a positive number.
    static int fetchTimeoutMilliseconds();

    // A done() result the application refuses: why the run fails, and what
    // the script's callback hears.
    struct Refusal {
        EvaluationError runError;
        QString scriptError;
    };
    // The outputs of a done() result as the bridge script encoded it ("" for
    // undefined), references read from `context`'s variables.
    static std::variant<ValueList, Refusal> decodeResult(const QString& result, const EvaluatorContext* context);
    // The payload text of a context value, or why there is none.
    static std::pair<bool, QString> contextValue(const EvaluatorContext* context, const QString& name);
    // Opens the URL (on the GUI thread) unless it is a local file; true when opened.
    static bool openUrl(const QUrl& target);

    // Creates the "key_value" table when missing; throws unknownError
    // "Db is not initialized" without an open connection, SqliteError otherwise.
    void createLocalStorageTable();

    static ReturnPayload makeReturnPayload(const TypeAnnotion& annotation, const Value& value);
    static QList<ClassificationObservationPayload> makeClassificationObservationPayloads(const ValueList& list);
    static QList<RecognizedObjectObservationPayload> makeRecognizedObjectObservationPayloads(const ValueList& list);
    static QList<RecognizedTextObservationPayload> makeTextObservationPayloads(const ValueList& list);

    // True for a URL that may be handed to the desktop's opener: an explicit
    // scheme other than "file". Anything else (a path, "//host/path") would
    // open a local file with its default application.
    static bool isOpenableUrl(const QUrl& url);
    // Process-wide; the default asks the desktop to open the URL. Tests
    // install their own so that no real program is launched.
    static void setUrlOpener(UrlOpener opener);
    static UrlOpener urlOpener();

private:
    // Runs a storage step that needs the connection; its outcome, or the error.
    QJSValue withDatabase(const std::function<QJSValue(SqliteDatabase&)>& step);
    // Hands a done() to the application; with a callback (`id` not 0), waits
    // for its verdict and answers the callback with it.
    void sendDone(ScriptWire::Writer& message, quint64 id, int callback);
    // True when a result of `bytes` on the wire was refused for its size.
    bool refuseLargeResult(qint64 bytes, int callback);
    static ValueList decodeOutputs(const QJsonArray& encoded, const EvaluatorContext* context);

    struct Transfer {
        QPointer<QNetworkReply> reply;
        std::shared_ptr<bool> settled; // answered or stopped: nothing more to do
    };

    // Gets close together share one read transaction: one of its own per get
    // costs SQLite's locking system calls every time, most of a get's cost.
    // Held only under WAL, where a reader keeps no writer waiting. It ends
    // before any write and when the script's turn ends, and a get renews it
    // once it is a millisecond old, so a get sees what others wrote before it.
    void readFromSnapshot(SqliteDatabase& database);
    void endSnapshot();

    JavascriptContext& m_context;
    QList<Transfer> m_transfers;
    std::unique_ptr<SqliteDatabase> db;
    std::optional<SqliteStatement> m_read; // goes before the connection
    bool m_walMode = false;
    bool m_inSnapshot = false;
    bool m_snapshotEndQueued = false;
    QElapsedTimer m_snapshotAge;
};

} // namespace quillmarsh
