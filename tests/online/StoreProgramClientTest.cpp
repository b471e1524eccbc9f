/*
 * Tests StoreProgramClient against a ScriptedHttpPeer that plays the store. TransferTest::store
 * routes the binary upload, the entry creation, the download-address lookup and the file fetch,
 * each answered from a fixture field that a test may change before calling the client. Publishing
 * POSTs the snapshot bytes to /rest/programBinary, then POSTs JSON to /rest/program carrying the
 * returned download key. Downloading asks /rest/programBinary for a downloadUrl, then fetches it
 * into the documents folder. Client calls return futures that the tests resolve with await or
 * failureOf, and later failures are checked through the log and the downloadFailed signal.
 */
#include "core/EvaluationError.h"
#include "support/GtestWait.h"
#include "document/ProgramViewModel.h"
#include "online/StoreProgramClient.h"
#include "online/OnlineSettings.h"
#include "online/OnlineTestSupport.h"
#include "online/QuillMarshAuthError.h"
#include "support/LogCapture.h"
#include <QJsonDocument>
#include <QMap>
#include <QSignalSpy>

#include <QDir>
#include <QTemporaryDir>
#include <sys/stat.h>

using namespace quillmarsh;
using namespace quillmarsh::test;
using Request = ScriptedHttpPeer::Request;
using Response = ScriptedHttpPeer::Response;

namespace {

// A value that isStoreId accepts; the id tests use it both as a case and as the base for variants.
const QString kStoreId = QStringLiteral("0a1b2c3d-0e1f-0321-abcd-0123456789ab");

// An ASSERT inside a void helper only returns from the helper when it fails; the calling test
// carries on.
void writeFile(const QString& path, const QByteArray& bytes) {
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.write(bytes);
}

class TransferTest : public OnlineTest {
protected:
    // Points the client at the temporary folder and records folder opens. It builds a document
    // with a non-ASCII title and a two-line description, so JSON encoding is exercised, and sends
    // every request to store() until a test replaces the script.
    void SetUp() override {
        OnlineTest::SetUp();
        model.setDocumentsFolder(documents.path());
        model.setFolderOpener([this](const QUrl& url) { opened << url; });
        Program program;
        program.title = "Ünïcode title";
        program.description = "Line one\nline two";
        program.icon = "photo";
        document = std::make_unique<ProgramViewModel>(program);
        peer->setScript([this](const Request& r) { return store(r); });
    }

    // The store as far as publishing and downloading need it.
    Response store(const Request& r) {
        // POSTs are the upload and the entry creation. Any other request to /rest/programBinary is
        // the address lookup, whose JSON embeds downloadUrl as the test set it. Unknown paths get
        // a 404.
        if (r.method == "POST" && r.path() == "/rest/programBinary")
            return Response::json(uploadReply);
        if (r.method == "POST" && r.path() == "/rest/program")
            return Response::json(createReply);
        if (r.path() == "/rest/programBinary")
            return Response::json(R"({"code":200,"data":{"downloadUrl":")" + downloadUrl.toUtf8() + R"("}})");
        // Serves whatever Response the test put in file.
        if (r.path() == "/files/doc")
            return file;
        return Response::json("{}", 404);
    }

    // The document with a script block of `size` bytes.
    Program withScriptOf(qsizetype size) const {
        // Appends one JavaScript evaluation statement whose code is `size` bytes of 'x'. The
        // document therefore grows by about that much, and the size tests assert the resulting
        // byte counts instead of assuming them.
        Program large = document->program();
        Expression script;
        script.type = ASTType::evalJavascriptCoreFunctionCallExpression;
        script.code = QByteArray(size, 'x');
        large.statements << script;
        return large;
    }

    // Renders each recorded request as "METHOD /path", so the order of calls can be compared as a
    // list.
    QStringList paths() const {
        QStringList result;
        for (const auto& r : peer->requests())
            result << QString::fromLatin1(r.method) + ' ' + r.path();
        return result;
    }

    QTemporaryDir documents;
    StoreProgramClient model;
    std::unique_ptr<ProgramViewModel> document;
    QList<QUrl> opened;
    // Default replies that succeed. Tests overwrite them to script failures in the upload or in
    // the creation step.
    QByteArray uploadReply = R"({"code":200,"data":{"downloadKey":"DK"}})";
    QByteArray createReply = R"({"code":200,"data":{"programUuid":"new-id","programDownloadKey":"DK2"}})";
    // Set by download tests to the peer's /files/doc address, or to a bad address.
    QString downloadUrl;
    Response file;
};

} // namespace

// Without a session the upload fails before any request is sent and leaves the loading flag clear.
TEST_F(TransferTest, PublishingNeedsASignedInUser) {
    const auto error = failureOf<QuillMarshAuthError>(model.upload(*document));
    EXPECT_EQ(error.errorCase(), QuillMarshAuthError::Case::notAuthorized);
    EXPECT_EQ(error.message(), "Cannot find user information, please try to login");
    EXPECT_FALSE(model.isLoading());
    EXPECT_TRUE(peer->requests().isEmpty());
}

TEST_F(TransferTest, PublishingUploadsTheSavedBytesThenCreatesTheEntry) {
    setSignedIn("session token");
    const auto [id, key] = await(model.upload(*document));
    EXPECT_EQ(id, "new-id");
    EXPECT_EQ(key, "DK2");
    EXPECT_FALSE(model.isLoading());

    const auto requests = peer->requests();
    ASSERT_EQ(paths(), (QStringList{"POST /rest/programBinary", "POST /rest/program"}));
    // The binary upload carries exactly the snapshot bytes as octet-stream, and the authorization
    // header is the bare token, with no scheme in front.
    EXPECT_EQ(requests[0].body, document->snapshot());
    EXPECT_EQ(requests[0].headers.value("content-type"), "application/octet-stream");
    EXPECT_EQ(requests[0].headers.value("authorization"), "session token");
    EXPECT_EQ(requests[1].headers.value("authorization"), "session token");
    EXPECT_EQ(requests[1].headers.value("content-type"), "application/json");
    // An id the application made itself is published as a new entry.
    EXPECT_EQ(QJsonDocument::fromJson(requests[1].body).object(),
              (QJsonObject{{"programTitle", "Ünïcode title"},
                           {"programDescription", "Line one\nline two"},
                           {"programIcon", "photo"},
                           {"programDownloadKey", "DK"}}));

    // A store id updates its entry; the document itself is never written.
    document->updateId(kStoreId + "-suffix", "updateId");
    // kStoreId followed by more text still passes isStoreId, so this upload sends it as
    // programUuid.
    await(model.upload(*document));
    EXPECT_EQ(QJsonDocument::fromJson(peer->requests().last().body).object().value("programUuid"), kStoreId + "-suffix");
    EXPECT_EQ(document->program().id, kStoreId + "-suffix");
}

TEST(StoreId, IsRecognisedByItsLowerCaseFormWithThirdGroupStarting032) {
    // Traced cases: any text may follow a matching id, and a third group of 032 followed by three
    // more characters passes while four more fail. Upper case, a different third group, a leading
    // extra character, a short last group and the empty string all fail.
    const std::pair<QString, bool> cases[] = {
        {kStoreId, true},
        {kStoreId + "anything", true},
        {"0a1b2c3d-0e1f-032abc-abcd-0123456789ab", true},
        {"0a1b2c3d-0e1f-032abcd-abcd-0123456789ab", false},
        {kStoreId.toUpper(), false},
        {"0a1b2c3d-0e1f-4321-abcd-0123456789ab", false},
        {"x" + kStoreId, false},
        {"0a1b2c3d-0e1f-0321-abcd-0123456789a", false},
        {"", false},
    };
    for (const auto& [id, expected] : cases)
        EXPECT_EQ(StoreProgramClient::isStoreId(id), expected) << id.toStdString();
}

TEST_F(TransferTest, PublishingFailuresCarryTheServersWords) {
    struct Case {
        QByteArray upload;
        QByteArray create;
        QString message;
        int requests;
    };
    // Kept so that later cases can restore a successful upload while scripting a failing creation.
    const QByteArray ok = uploadReply;
    // requests is how many calls each case sends. A failed upload stops before the creation,
    // giving 1; a failed creation follows a good upload, giving 2. A missing data field or the
    // server's error message becomes the text after the shared prefix, and "unknown" stands in
    // when the error has no message.
    const Case cases[] = {
        {R"({"code":200})", createReply, "error when creating program: downloadKey is missing", 1},
        {R"({"code":500,"error":{"message":"full"}})", createReply, "error when creating program: full", 1},
        {R"({"code":500})", createReply, "error when creating program: unknown", 1},
        {ok, R"({"code":200})", "error when creating program: cannot find programUuid", 2},
        {ok, R"({"code":403,"error":{"message":"not yours"}})", "error when creating program: not yours", 2},
    };
    setSignedIn("T");
    // A running total, since the peer's request log is not cleared between cases.
    qsizetype sent = 0;
    for (const Case& c : cases) {
        uploadReply = c.upload;
        createReply = c.create;
        const auto error = failureOf<EvaluationError>(model.upload(*document));
        EXPECT_EQ(error.errorCase(), EvaluationError::Case::unknownError);
        EXPECT_EQ(error.message(), c.message);
        EXPECT_FALSE(model.isLoading());
        sent += c.requests;
        EXPECT_EQ(peer->requests().size(), sent) << c.message.toStdString();
    }
}

// Behind a proxy that refuses the document (nginx's default body limit) or
// has no store to ask, publishing and downloading say what the server answered.
TEST_F(TransferTest, PublishingAndDownloadingThroughAProxyThatRefusesNameTheStatus) {
    // A 413 with an HTML body and a 502 with an empty body. The expected message is built from the
    // status and reason only, so nothing from the body may appear in it.
    const Response refused{413,
                           "<html>\r\n<head><title>413 Request Entity Too Large</title></head>\r\n<body>\r\n"
                           "<center><h1>413 Request Entity Too Large</h1></center>\r\n</body>\r\n</html>\r\n",
                           "text/html", Response::Mode::complete, "Request Entity Too Large"};
    const Response noStore{502, "", "", Response::Mode::complete, "Bad Gateway"};
    setSignedIn("T");
    for (const Response& answer : {refused, noStore}) {
        const QString words = "the server answered " + QString::number(answer.status) + " " + answer.reason;
        SCOPED_TRACE(words.toStdString());
        // The upload itself, then the entry after a good upload.
        for (const QString& path : {QStringLiteral("/rest/programBinary"), QStringLiteral("/rest/program")}) {
            // Only the POST to the current path is refused and every other request reaches the
            // normal store, so the /rest/program case fails after a successful binary upload.
            peer->setScript([&](const Request& r) { return r.method == "POST" && r.path() == path ? answer : store(r); });
            const auto error = failureOf<EvaluationError>(model.upload(*document));
            EXPECT_EQ(error.errorCase(), EvaluationError::Case::networkFailure);
            EXPECT_EQ(error.message(), words) << path.toStdString();
            EXPECT_FALSE(model.isLoading());
        }
        // Asking for the document's address, and fetching it.
        peer->setScript([&](const Request& r) { return r.path() == "/rest/programBinary" ? answer : store(r); });
        // Refusing the address lookup fails the download's future itself.
        EXPECT_EQ(failureOf<EvaluationError>(model.download("DK", "Mine.quillmarsh")).message(), words);
        EXPECT_FALSE(model.isLoading());
        // Here the lookup succeeds and only the file fetch is refused. The future resolves, and
        // the failure is reported through a single log record prefixed with the key.
        peer->setScript([this](const Request& r) { return store(r); });
        downloadUrl = peer->baseUrl() + "/files/doc";
        file = answer;
        LogCapture capture;
        await(model.download("DK", "Mine.quillmarsh"));
        WAIT_FOR(!model.isLoading());
        ASSERT_EQ(capture.records().size(), 1);
        EXPECT_EQ(capture.records()[0].message, "failed to download for: DK: " + words);
    }
    // No refused case opened the folder.
    EXPECT_TRUE(opened.isEmpty());
}

TEST_F(TransferTest, ARejectedSessionDuringPublishingSignsOut) {
    setSignedIn("T");
    uploadReply = R"({"code":4010001,"error":{"message":"expired"}})";
    const auto error = failureOf<EvaluationError>(model.upload(*document));
    EXPECT_EQ(error.message(), "error when creating program: expired");
    WAIT_FOR(!AuthenticationViewModel::shared().session());
    EXPECT_FALSE(model.isLoading());
}

TEST_F(TransferTest, OneTransferAtATime) {
    setSignedIn("T");
    // The upload is left pending. While it runs, both a second upload and a download are refused
    // with the same message.
    const auto first = model.upload(*document);
    EXPECT_TRUE(model.isLoading());
    for (const auto& error : {failureOf<EvaluationError>(model.upload(*document)),
                              failureOf<EvaluationError>(model.download("DK", "x.quillmarsh"))})
        EXPECT_EQ(error.message(), "There is another upload task");
    await(first);
    EXPECT_FALSE(model.isLoading());
    // Only the first upload's two requests were sent; the refused calls sent nothing.
    EXPECT_EQ(peer->requests().size(), 2);
}

TEST_F(TransferTest, ADownloadArrivesWholeAndOpensTheFolder) {
    const QString destination = documents.filePath("Mine.quillmarsh");
    downloadUrl = peer->baseUrl() + "/files/doc";
    file = Response::json(document->snapshot());
    LogCapture capture;
    // The key holds a space, &, =, / and a non-ASCII letter. The lookup must carry it as one query
    // value that decodes back unchanged.
    const QString key = QStringLiteral("k y&=/é");

    await(model.download(key, "Mine.quillmarsh"));
    EXPECT_EQ(peer->requests()[0].queryValue("downloadKey"), key);
    WAIT_FOR(!model.isLoading());
    EXPECT_EQ(readFile(destination), document->snapshot());
    EXPECT_EQ(opened, QList<QUrl>{QUrl::fromLocalFile(documents.path())});
    EXPECT_TRUE(capture.lines().contains("downloading: " + downloadUrl));
    EXPECT_TRUE(capture.lines().contains("opening: " + QUrl::fromLocalFile(documents.path()).toString()));
    // Progress reaches exactly 1.0 once the file is complete.
    EXPECT_EQ(model.progress().fractionCompleted(), 1.0);
    // Hidden entries are listed too, so any leftover partial file would show up here.
    EXPECT_EQ(QDir(documents.path()).entryList(QDir::Files | QDir::Hidden), QStringList{"Mine.quillmarsh"});
    // No session header leaves for the file's own address.
    EXPECT_FALSE(peer->requests().last().headers.contains("authorization"));
}

TEST_F(TransferTest, ADownloadNeverTakesThePlaceOfADifferentDocument) {
    downloadUrl = peer->baseUrl() + "/files/doc";
    const QByteArray served = document->snapshot();
    const QByteArray edited = withScriptOf(10).toData();
    QByteArray sameSize = served;
    // Changes one byte in the middle to get a document of the same length with different content,
    // so matching by size alone would not be enough.
    sameSize[sameSize.size() / 2] = sameSize[sameSize.size() / 2] == 'a' ? 'b' : 'a';
    file = Response::json(served);
    struct Case {
        const char* name;
        QString fileName;
        QMap<QString, QByteArray> before; // files in the folder
        QString landsAs;
    };
    // Traced rules: a free name is used, and an existing file with the same bytes is reused.
    // Otherwise " 2", " 3" and so on go before the last extension, or at the end when there is
    // none. A directory of that name counts as taken, and a numbered copy holding the same bytes
    // is reused.
    const Case cases[] = {
        {"free name", "OCR Walk.quillmarsh", {}, "OCR Walk.quillmarsh"},
        {"different document", "OCR Walk.quillmarsh", {{"OCR Walk.quillmarsh", edited}}, "OCR Walk 2.quillmarsh"},
        {"same size, other bytes", "OCR Walk.quillmarsh", {{"OCR Walk.quillmarsh", sameSize}},
         "OCR Walk 2.quillmarsh"},
        {"the same bytes", "OCR Walk.quillmarsh", {{"OCR Walk.quillmarsh", served}}, "OCR Walk.quillmarsh"},
        {"second copy taken",
         "OCR Walk.quillmarsh",
         {{"OCR Walk.quillmarsh", edited}, {"OCR Walk 2.quillmarsh", "other"}},
         "OCR Walk 3.quillmarsh"},
        {"earlier copy of the same",
         "OCR Walk.quillmarsh",
         {{"OCR Walk.quillmarsh", edited}, {"OCR Walk 2.quillmarsh", served}},
         "OCR Walk 2.quillmarsh"},
        {"a folder of that name", "OCR Walk.quillmarsh", {{"OCR Walk.quillmarsh", {}}}, "OCR Walk 2.quillmarsh"},
        {"no extension", "Walk", {{"Walk", edited}}, "Walk 2"},
        {"dots in the name", "v1.2 walk.quillmarsh", {{"v1.2 walk.quillmarsh", edited}}, "v1.2 walk 2.quillmarsh"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        QTemporaryDir folder;
        model.setDocumentsFolder(folder.path());
        opened.clear();
        for (auto it = c.before.cbegin(); it != c.before.cend(); ++it) {
            // A null QByteArray, as the empty braces give, marks a directory to create; other
            // values are written as files.
            if (it.value().isNull()) {
                ASSERT_TRUE(QDir(folder.path()).mkdir(it.key()));
            } else {
                writeFile(folder.filePath(it.key()), it.value());
            }
        }
        await(model.download("DK", c.fileName));
        WAIT_FOR(!model.isLoading());
        // Wherever the download lands, the served bytes are there, and every other earlier entry
        // keeps its content.
        EXPECT_EQ(readFile(folder.filePath(c.landsAs)), served);
        for (auto it = c.before.cbegin(); it != c.before.cend(); ++it) {
            if (it.key() != c.landsAs) {
                EXPECT_EQ(readFile(folder.filePath(it.key())), it.value()) << it.key().toStdString();
            }
        }
        // The folder holds exactly the earlier entries plus the landing name, with nothing left
        // over from the transfer.
        QStringList expected = c.before.keys();
        if (!expected.contains(c.landsAs))
            expected << c.landsAs;
        expected.sort();
        EXPECT_EQ(QDir(folder.path()).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot, QDir::Name),
                  expected);
        // Each case asks to open its own folder exactly once.
        EXPECT_EQ(opened, QList<QUrl>{QUrl::fromLocalFile(folder.path())});
    }
}

TEST_F(TransferTest, ADownloadedDocumentGetsTheModeOfANewFile) {
    downloadUrl = peer->baseUrl() + "/files/doc";
    file = Response::json(document->snapshot());
    const QString destination = documents.filePath("Mine.quillmarsh");
    const struct {
        mode_t umask;
        mode_t mode;
    } cases[] = {{022, 0644}, {027, 0640}, {002, 0664}};
    for (const auto& c : cases) {
        // The umask is process-wide, so it is set just around the download and restored before
        // stat reads the mode.
        const mode_t previous = ::umask(c.umask);
        await(model.download("DK", "Mine.quillmarsh"));
        WAIT_FOR(!model.isLoading());
        ::umask(previous);
        struct stat info {};
        ASSERT_EQ(::stat(QFile::encodeName(destination).constData(), &info), 0);
        EXPECT_EQ(info.st_mode & 07777, c.mode) << "umask " << std::oct << c.umask;
        EXPECT_EQ(readFile(destination), document->snapshot());
    }
}

TEST_F(TransferTest, ALargeDocumentArrivingInManyPiecesIsCheckedWhole) {
    // Three MiB of script, so the body arrives in many reads and the client has to assemble the
    // whole document before writing it.
    const QByteArray bytes = withScriptOf(3 << 20).toData();
    downloadUrl = peer->baseUrl() + "/files/doc";
    file = Response::json(bytes);

    await(model.download("DK", "Large.quillmarsh"));
    WAIT_FOR(!model.isLoading());
    EXPECT_EQ(readFile(documents.filePath("Large.quillmarsh")), bytes);
    EXPECT_EQ(opened.size(), 1);
}

TEST_F(TransferTest, ADocumentPastItsBoundIsRefusedAsItArrives) {
    // The store takes documents of up to 16 MiB; the client takes twice that.
    const QByteArray within = withScriptOf(20 << 20).toData();
    // These asserts pin the serialised sizes on either side of 32 MiB, so the cases test the bound
    // and not the helper.
    ASSERT_LT(within.size(), 32 << 20);
    const QByteArray past = withScriptOf(25 << 20).toData();
    ASSERT_GT(past.size(), 32 << 20);
    struct Case {
        const char* name;
        Response file;
        bool taken;
    };
    // The announced case claims 1 GiB, sends 1 KiB and then stalls, so only a refusal based on the
    // header finishes before the time-out.
    const Case cases[] = {
        // Counted as it arrives: no length is announced.
        {"unannounced", Response{200, past, "application/octet-stream", Response::Mode::untilClose}, false},
        // Refused by its announced length, before the rest is waited for.
        {"announced", Response{200, past.left(1024), "application/octet-stream", Response::Mode::stallAfterBody,
                               "Scripted", qint64(1) << 30},
         false},
        {"within", Response::json(within), true},
    };
    // Far past anything the refusal needs: only a client that waits for the
    // announced bytes meets it.
    OnlineSettings::setTransferTimeoutMs(20000);
    downloadUrl = peer->baseUrl() + "/files/doc";
    const QString destination = documents.filePath("Large.quillmarsh");
    // An existing file with other content means the accepted case lands as "Large 2", and refused
    // cases must leave this one alone.
    writeFile(destination, "old");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        file = c.file;
        // A fresh spy for each case, so the counts belong to one download.
        QSignalSpy told(&model, &StoreProgramClient::downloadFailed);
        await(model.download("DK", "Large.quillmarsh"));
        WAIT_FOR(!model.isLoading());
        EXPECT_EQ(readFile(destination), "old");
        if (c.taken) {
            EXPECT_EQ(told.count(), 0);
            EXPECT_EQ(readFile(documents.filePath("Large 2.quillmarsh")), within);
        } else {
            ASSERT_EQ(told.count(), 1);
            EXPECT_EQ(told.first().first().toString(), "the document is larger than 32 MiB");
            EXPECT_EQ(QDir(documents.path()).entryList(QDir::Files | QDir::Hidden), QStringList{"Large.quillmarsh"});
        }
    }
    // The time-out is a static setting, and restoring it keeps it from carrying into later tests.
    OnlineSettings::setTransferTimeoutMs(OnlineSettings::defaultTransferTimeoutMs);
    // Only the accepted case opened the folder.
    EXPECT_EQ(opened.size(), 1);
}

TEST_F(TransferTest, AFailedDownloadKeepsTheOldFile) {
    struct Case {
        QString url;
        Response file;
        QString failure; // the future's message, or empty when it fails after starting
    };
    const QString files = peer->baseUrl() + "/files/doc";
    // A non-http scheme and an unparseable address fail the future before any fetch. A 404, a body
    // cut short, an HTML page sent with 200 and a peer that never answers all fail after the start
    // and are reported through the log and the signal.
    const Case cases[] = {
        {"file:///etc/hostname", {}, "error when creating program: downloadUrl is not an http or https address"},
        {"not a url", {}, "error when creating program: downloadUrl is missing"},
        {files, Response{404, "<html>Not found</html>", "text/html"}, ""},
        {files, Response{200, document->snapshot(), "application/octet-stream",
                         Response::Mode::closeMidBody}, ""},
        {files, Response{200, "<html>a portal page</html>", "text/html"}, ""},
        {files, Response::silent(), ""},
    };
    // A file address that stalls fails after the transfer time-out.
    OnlineSettings::setTransferTimeoutMs(500);
    const QString destination = documents.filePath("Mine.quillmarsh");
    writeFile(destination, "old");
    for (const Case& c : cases) {
        downloadUrl = c.url;
        file = c.file;
        // Made for each case, so the single record checked belongs to that case.
        LogCapture capture;
        QSignalSpy told(&model, &StoreProgramClient::downloadFailed);
        const auto started = model.download("DK", "Mine.quillmarsh");
        if (!c.failure.isEmpty()) {
            EXPECT_EQ(failureOf<EvaluationError>(started).message(), c.failure);
            EXPECT_EQ(told.count(), 0) << "the future carries it";
        } else {
            await(started);
            WAIT_FOR(!model.isLoading());
            ASSERT_EQ(capture.records().size(), 1) << c.url.toStdString();
            EXPECT_TRUE(capture.records()[0].message.startsWith("failed to download for: DK: "));
            EXPECT_EQ(capture.records()[0].metadata.value("showInConsole"), "true");
            // The reason is handed on for the window to tell.
            ASSERT_EQ(told.count(), 1);
            // The signal carries the reason without the log's prefix.
            EXPECT_EQ("failed to download for: DK: " + told.first().first().toString(), capture.records()[0].message);
        }
        EXPECT_FALSE(model.isLoading());
        EXPECT_EQ(readFile(destination), "old");
        EXPECT_TRUE(opened.isEmpty());
        EXPECT_EQ(QDir(documents.path()).entryList(QDir::Files | QDir::Hidden), QStringList{"Mine.quillmarsh"});
    }
    OnlineSettings::setTransferTimeoutMs(OnlineSettings::defaultTransferTimeoutMs);
    // The file address never became a request to the peer.
    EXPECT_FALSE(paths().contains("GET /etc/hostname"));
}

TEST_F(TransferTest, ADownloadNameCannotLeaveTheDocumentsFolder) {
    QTemporaryDir outer;
    const QString inner = outer.filePath("a/b");
    ASSERT_TRUE(QDir().mkpath(inner));
    model.setDocumentsFolder(inner);
    downloadUrl = peer->baseUrl() + "/files/doc";
    file = Response::json(document->snapshot());
    // Path parts are stripped, so "../../x" becomes x inside the documents folder instead of two
    // levels up.
    await(model.download("DK", "../../x"));
    WAIT_FOR(!model.isLoading());
    EXPECT_EQ(readFile(inner + "/x"), document->snapshot());
    EXPECT_FALSE(QFile::exists(outer.filePath("x")));

    // Names that sanitise to nothing are refused before any transfer, and the name is quoted in
    // the message.
    for (const QString& name : {QStringLiteral(".."), QStringLiteral("."), QStringLiteral("//")}) {
        const auto error = failureOf<EvaluationError>(model.download("DK", name));
        EXPECT_EQ(error.message(), "cannot save a download as: " + name);
        EXPECT_FALSE(model.isLoading());
    }
}

TEST(DownloadFileName, IsSanitised) {
    // Traced cases: slashes and backslashes are removed, not replaced; NUL is dropped; leading
    // dots are stripped, so ".." yields the empty string.
    const std::pair<QString, QString> cases[] = {
        {"Plain name.quillmarsh", "Plain name.quillmarsh"},
        {"../../etc/passwd", "etcpasswd"},
        {"a\\b/c", "abc"},
        {QString("nul") + QChar(0) + "x", "nulx"},
        {"...hidden", "hidden"},
        {"..", ""},
    };
    for (const auto& [name, expected] : cases)
        EXPECT_EQ(StoreProgramClient::sanitizedFileName(name), expected) << name.toStdString();
    // 300 characters of two UTF-8 bytes each make 600 bytes; the result must fit in 200 bytes and
    // still keep its extension.
    const QString longName = QString(300, QChar(0x00E9)) + ".quillmarsh";
    const QString capped = StoreProgramClient::sanitizedFileName(longName);
    EXPECT_LE(capped.toUtf8().size(), 200);
    EXPECT_TRUE(capped.endsWith(".quillmarsh"));
}

TEST_F(TransferTest, ProfilesAnswerTheFirstUserAsked) {
    // Every field derives from %1, so a user filled with "a b" can be told apart from one filled
    // with 2.
    const char* const user = R"({"localId":"%1","userUuid":"U%1","displayName":"N%1","photoUrl":"p"})";
    QByteArray reply;
    peer->setScript([&](const Request&) { return Response::json(reply); });
    // The reply lists the requested user first and another user after it, and the profile must
    // come from the first entry.
    reply = QStringLiteral(R"({"code":200,"data":[%1,%2]})").arg(QString(user).arg("a b"), QString(user).arg(2)).toUtf8();
    const auto profile = await(model.fetchUserProfile("a b"));
    EXPECT_EQ(profile.userUuid, "Ua b");
    // localId is sent as a query value and decodes back with its space.
    EXPECT_EQ(peer->requests().last().queryValue("localId"), "a b");

    // An empty list and a missing data field both count as not finding the user; a server error's
    // message is passed on.
    const std::pair<QByteArray, QString> failures[] = {
        {R"({"code":200,"data":[]})", "error when getting user profile: cannot find user a b"},
        {R"({"code":200})", "error when getting user profile: cannot find user a b"},
        {R"({"code":404,"error":{"message":"gone"}})", "error when getting user profile: gone"},
    };
    for (const auto& [body, message] : failures) {
        reply = body;
        EXPECT_EQ(failureOf<EvaluationError>(model.fetchUserProfile("a b")).message(), message);
    }
    // The loading flag is clear after these profile lookups.
    EXPECT_FALSE(model.isLoading());
}
