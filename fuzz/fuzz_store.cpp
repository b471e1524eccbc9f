// The store's request handlers over a real SQLite database, one signed-in
// account, an entry and a recommendation. An input is up to eight requests
// separated by a line "----"; each is a handler byte ('a' sign-up, 'b'
// sign-in, 'c' programs, 'd' post program, 'e' upload, 'f' download address,
// 'g' users, 'h' recommendations, 'i' file, 'j' image, 'k' snippet page)
// followed by the lines authorization, query and path key, then the body.
// In every field $TOKEN, $ANON, $KEY, $UUID, $IMG and $USER become the newest
// session token, a fresh signed-out token, download key, entry id, image key
// and account id, so that fuzzed requests get past the checks that need them.
// Refusals are answers; crashes, sanitizer reports, hangs and an envelope whose
// code is not its HTTP status are faults. Each input runs in a transaction
// that is rolled back, so inputs do not pile up.
#include "core/Logger.h"
#include "core/Program.h"
#include "online/SignedOutRequestToken.h"
#include "service/StoreDatabase.h"
#include "service/StoreError.h"
#include "service/StoreServer.h"
#include "service/StoreService.h"

#include <QCoreApplication>
#include <QDateTime>
#include <QJsonDocument>
#include <QJsonObject>
#include <QSet>
#include <QTemporaryDir>
#include <cstdio>
#include <cstdlib>
#include <sodium.h>

using namespace quillmarsh;

namespace {

const QByteArray clientKey = QByteArrayLiteral("fuzz-key-of-exactly-32-chars-abc");
const QString origin = QStringLiteral("http://127.0.0.1:8787");

class QuietHandler : public LogHandler {
public:
    std::unique_ptr<LogHandler> clone() const override { return std::make_unique<QuietHandler>(*this); }
    void log(LogLevel, const QString&, const LogMetadata&) const override {}
};

// What a signed-out application sends, made fresh for the current time.
QByteArray signedOutToken()
{
    QByteArray iv(16, '\0');
    randombytes_buf(iv.data(), size_t(iv.size()));
    return SignedOutRequestToken::make(clientKey, double(QDateTime::currentMSecsSinceEpoch()), iv);
}

using Member = StoreReply (StoreService::*)(const StoreRequest&);
const Member handlers[] = {&StoreService::signUp,      &StoreService::signIn,         &StoreService::programs,
                           &StoreService::postProgram, &StoreService::uploadBinary,   &StoreService::binaryUrl,
                           &StoreService::users,       &StoreService::recommendations, &StoreService::file,
                           &StoreService::image,       &StoreService::snippetPage};
constexpr int handlerCount = int(sizeof(handlers) / sizeof(handlers[0]));

// What the placeholders stand for; an input's own replies replace the
// account's values for the rest of that input.
struct Names {
    QByteArray token;
    QByteArray downloadKey;
    QByteArray programUuid;
    QByteArray imageKey;
    QByteArray localId;
};

struct Store {
    QTemporaryDir folder;
    std::unique_ptr<StoreDatabase> database;
    std::unique_ptr<StoreService> service;
    Names names;
    QSet<QString> reportedFailures;
    // FUZZ_STORE_TRACE=1: every request's answer on stderr, for reading a found input.
    bool trace = qEnvironmentVariableIsSet("FUZZ_STORE_TRACE");
};

Store* store = nullptr;

QJsonObject replyData(const StoreReply& reply)
{
    return QJsonDocument::fromJson(reply.body).object().value(QStringLiteral("data")).toObject();
}

[[noreturn]] void setUpFailed(const char* what)
{
    std::fprintf(stderr, "fuzz_store: cannot set up the store: %s\n", what);
    std::abort();
}

StoreReply call(Member member, const StoreRequest& request)
{
    return StoreServer::answer([member](const StoreRequest& r) { return (store->service.get()->*member)(r); },
                               request);
}

void setUp()
{
    store = new Store;
    if (!store->folder.isValid())
        setUpFailed("no temporary folder");
    store->database = std::make_unique<StoreDatabase>(DatabaseSettings::sqlite(store->folder.path()));
    store->database->prepareSchema();
    store->service = std::make_unique<StoreService>(*store->database, clientKey, PasswordHashCost::minimum);
    store->service->setPublicUrl(origin);

    StoreRequest request{signedOutToken(), {}, R"({"email":"fuzz@example.org","displayName":"Fuzz","password":"fuzz password"})",
                         {}, {}, {}};
    if (call(&StoreService::signUp, request).httpStatus != 200)
        setUpFailed("sign-up");
    request.body = R"({"email":"fuzz@example.org","password":"fuzz password"})";
    const QJsonObject session = replyData(call(&StoreService::signIn, request));
    Names& names = store->names;
    names.token = session.value(QStringLiteral("token")).toString().toLatin1();
    names.localId = session.value(QStringLiteral("user")).toObject().value(QStringLiteral("localId")).toString().toLatin1();

    Program program;
    program.title = QStringLiteral("Fuzzed <b>entry</b>");
    request.authorization = names.token;
    request.body = program.toData();
    names.downloadKey = replyData(call(&StoreService::uploadBinary, request))
                            .value(QStringLiteral("downloadKey")).toString().toLatin1();
    request.body = QJsonDocument(QJsonObject{{"programTitle", program.title},
                                             {"programDescription", program.description},
                                             {"programIcon", program.icon},
                                             {"programDownloadKey", QString::fromLatin1(names.downloadKey)}})
                       .toJson();
    names.programUuid = replyData(call(&StoreService::postProgram, request))
                            .value(QStringLiteral("programUuid")).toString().toLatin1();
    if (names.token.isEmpty() || names.localId.isEmpty() || names.downloadKey.isEmpty() || names.programUuid.isEmpty())
        setUpFailed("the account's entry");
    names.imageKey = store->service->recommend(QString::fromLatin1(names.programUuid), "\x89PNG\r\n\x1a\n", "image/png")
                         .second.toLatin1();
}

QByteArray substituted(QByteArray field, const Names& names)
{
    if (!field.contains('$'))
        return field;
    field.replace("$TOKEN", names.token);
    field.replace("$KEY", names.downloadKey);
    field.replace("$UUID", names.programUuid);
    field.replace("$IMG", names.imageKey);
    field.replace("$USER", names.localId);
    if (field.contains("$ANON"))
        field.replace("$ANON", signedOutToken());
    return field;
}

void runRequest(const QByteArray& record, Names& names)
{
    if (record.isEmpty())
        return;
    const int index = quint8(record.at(0) - 'a') % handlerCount;
    QByteArrayList fields;
    qsizetype from = 1;
    for (int i = 0; i < 3; ++i) {
        const qsizetype end = record.indexOf('\n', from);
        fields << substituted(record.mid(from, end < 0 ? -1 : end - from), names);
        from = end < 0 ? record.size() : end + 1;
    }
    StoreRequest request;
    request.authorization = fields.at(0);
    request.query.setQuery(QString::fromUtf8(fields.at(1)));
    request.pathKey = QString::fromUtf8(fields.at(2));
    request.body = substituted(record.mid(from), names);

    const StoreReply reply = call(handlers[index], request);
    if (store->trace)
        std::fprintf(stderr, "%c -> %d %s\n", 'a' + index, reply.httpStatus, reply.body.left(300).constData());

    // A failure of the store itself (not a refusal) is worth a look: said once per message.
    if (reply.httpStatus >= 500 && !store->reportedFailures.contains(QString::fromUtf8(reply.body))) {
        store->reportedFailures.insert(QString::fromUtf8(reply.body));
        std::fprintf(stderr, "fuzz_store: handler %c answered %s\n", 'a' + index, reply.body.constData());
    }
    // Every answer but the raw files and the page is an envelope whose code gives its status.
    if (reply.contentType == "application/json") {
        const QJsonObject envelope = QJsonDocument::fromJson(reply.body).object();
        const qint64 code = envelope.value(QStringLiteral("code")).toInteger(-1);
        if (code != reply.httpStatus && !(code == StoreError::notAuthorized && reply.httpStatus == 401)) {
            std::fprintf(stderr, "fuzz_store: handler %c answered status %d with %s\n", 'a' + index, reply.httpStatus,
                         reply.body.constData());
            std::abort();
        }
    }
    const QJsonObject data = replyData(reply);
    if (const QString token = data.value(QStringLiteral("token")).toString(); !token.isEmpty())
        names.token = token.toLatin1();
    if (const QString key = data.value(QStringLiteral("downloadKey")).toString(); !key.isEmpty())
        names.downloadKey = key.toLatin1();
    if (const QString uuid = data.value(QStringLiteral("programUuid")).toString(); !uuid.isEmpty())
        names.programUuid = uuid.toLatin1();
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv)
{
    static QCoreApplication app(*argc, *argv);
    LoggingSystem::bootstrap([](const QString&) { return std::make_unique<QuietHandler>(); });
    try {
        setUp();
    } catch (const std::exception& error) {
        setUpFailed(error.what());
    }
    // Only the folder goes at exit: this thread's database connections are
    // thread-local and already gone when exit handlers run.
    std::atexit([] { store->folder.remove(); });
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const QByteArray input = QByteArray::fromRawData(reinterpret_cast<const char*>(data), qsizetype(size));
    store->database->run(QStringLiteral("BEGIN"));
    Names names = store->names;
    qsizetype from = 0;
    for (int i = 0; i < 8 && from < input.size(); ++i) {
        const qsizetype end = input.indexOf("\n----\n", from);
        runRequest(input.mid(from, end < 0 ? -1 : end - from), names);
        from = end < 0 ? input.size() : end + 6;
    }
    store->database->run(QStringLiteral("ROLLBACK"));
    return 0;
}
