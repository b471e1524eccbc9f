/*
 * Exercises the store's public behaviour end to end against each database engine. It covers
 * publishing and updating entries, search, paging, uploads and downloads, recommendations, the
 * HTML snippet page, unknown paths, dropped connections, restarts, a second process and
 * command-line import. Each test signs in through the fixture, then drives the running store over
 * HTTP or runs its command-line tool with the database arguments and client key. Results are read
 * back through the listing endpoints. The two helpers turn a listing reply into its titles in the
 * order served, which is how most tests compare results.
 */
#include "StoreTestSupport.h"

#include "core/Program.h"

#include <QBuffer>
#include <QFile>
#include <QJsonDocument>
#include <QImage>
#include <QJsonArray>
#include <QRegularExpression>
#include <QTcpSocket>

using namespace quillmarsh;
using namespace quillmarsh::test;

namespace {

// Fixture that adds title extraction and literal search to StoreFixture.
class StoreProgramTest : public StoreFixture {
protected:
    // Keeps the served order, newest first, so comparisons check ordering as well as content.
    QStringList titles(const HttpReply& reply)
    {
        QStringList out;
        for (const QJsonValue& row : reply.data().toArray())
            out << row.toObject().value("programTitle").toString();
        return out;
    }
    QStringList search(const QString& text)
    {
        // Percent-encoding lets characters such as %, _ and backslash reach the server as
        // themselves rather than as URL syntax.
        return titles(get(QStringLiteral("/rest/program?limit=40&start=0&searchText=")
                          + QString::fromLatin1(QUrl::toPercentEncoding(text))));
    }
};

TEST_P(StoreProgramTest, CreateAnswersAStoreIdAndTheOwnerUpdatesTheSameEntry)
{
    const QByteArray token = signedInUser(QStringLiteral("ada@example.org"));
    const HttpReply created = publish(token, QStringLiteral("First"), QStringLiteral("one"));
    ASSERT_EQ(created.code(), 200) << created.body.toStdString();
    const QString uuid = created.data().toObject().value("programUuid").toString();
    // The uuid must be lowercase hex in the grouped shape the pattern spells out, including the
    // fixed characters in its third group.
    EXPECT_TRUE(QRegularExpression("^[0-9a-f]{8}-[0-9a-f]{4}-032[0-9a-f]-[0-9a-f]{4}-[0-9a-f]{12}$").match(uuid).hasMatch())
        << uuid.toStdString();
    // Download keys are 32 lowercase hex characters.
    EXPECT_TRUE(QRegularExpression("^[0-9a-f]{32}$")
                    .match(created.data().toObject().value("programDownloadKey").toString())
                    .hasMatch());

    // When the owner publishes again with the uuid, the same entry is updated instead of a new one
    // being added.
    const HttpReply updated = publish(token, QStringLiteral("First, revised"), QStringLiteral("two"), uuid);
    ASSERT_EQ(updated.code(), 200);
    EXPECT_EQ(updated.data().toObject().value("programUuid").toString(), uuid);

    const QJsonArray rows = get(QStringLiteral("/rest/program?limit=40&start=0")).data().toArray();
    ASSERT_EQ(rows.size(), 1);
    const QJsonObject row = rows.at(0).toObject();
    EXPECT_EQ(row.value("programTitle").toString(), "First, revised");
    EXPECT_EQ(row.value("programDescription").toString(), "two");
    // The listed download key is the one the update answered, so the row points at the newest
    // upload.
    EXPECT_EQ(row.value("programDownloadKey"), updated.data().toObject().value("programDownloadKey"));
    // Every listed field arrives as a JSON string, the dates included.
    for (const char* key : {"programUuid", "programTitle", "programDescription", "programIcon", "programDownloadKey",
                            "programAuthor", "createAt", "updateAt"})
        EXPECT_TRUE(row.value(key).isString()) << key;
}

TEST_P(StoreProgramTest, AnotherUsersUpdateCreatesTheirOwnEntryAndLeavesTheOriginal)
{
    const QByteArray ada = signedInUser(QStringLiteral("ada@example.org"));
    const QByteArray eve = signedInUser(QStringLiteral("eve@example.org"));
    const QString uuid = publish(ada, QStringLiteral("Ada's"), QStringLiteral("original")).data().toObject().value("programUuid").toString();

    // A non-owner who publishes with the uuid gets a new entry with its own uuid, while the
    // original keeps its text and its author.
    const HttpReply copy = publish(eve, QStringLiteral("Eve's"), QStringLiteral("changed"), uuid);
    ASSERT_EQ(copy.code(), 200);
    const QString copyUuid = copy.data().toObject().value("programUuid").toString();
    EXPECT_NE(copyUuid, uuid);

    const HttpReply original = get(QStringLiteral("/rest/program?programUuid=") + uuid);
    ASSERT_EQ(original.data().toArray().size(), 1);
    EXPECT_EQ(original.data().toArray().at(0).toObject().value("programTitle").toString(), "Ada's");
    EXPECT_EQ(original.data().toArray().at(0).toObject().value("programDescription").toString(), "original");
    const HttpReply theirs = get(QStringLiteral("/rest/program?programUuid=") + copyUuid);
    EXPECT_NE(theirs.data().toArray().at(0).toObject().value("programAuthor"),
              original.data().toArray().at(0).toObject().value("programAuthor"));
}

TEST_P(StoreProgramTest, SearchMatchesLiterallyAndIgnoresCase)
{
    const QByteArray token = signedInUser(QStringLiteral("ada@example.org"));
    // Titles with %, _, quotes, a backslash and non-ASCII letters, with near misses such as 1000
    // pure and snakeXcase placed beside them.
    for (const char* title : {"100% pure", "1000 pure", "snake_case", "snakeXcase", "it's \"quoted\"",
                              "back\\slash", "ÉCOLE d'été", "Привет мир"})
        ASSERT_EQ(publish(token, QString::fromUtf8(title), QStringLiteral("plain")).code(), 200);
    ASSERT_EQ(publish(token, QStringLiteral("Described"), QStringLiteral("found in the DESCRIPTION")).code(), 200);

    struct Case {
        QString text;
        QStringList expected;
    };
    // % finds only 100% pure, not 1000 pure, and _ finds only snake_case, not snakeXcase, so both
    // are matched as plain characters. école and ПРИВЕТ show that case is ignored beyond ASCII,
    // and description shows that descriptions are searched too.
    const Case cases[] = {
        {QStringLiteral("%"), {QStringLiteral("100% pure")}},
        {QStringLiteral("0%"), {QStringLiteral("100% pure")}},
        {QStringLiteral("_"), {QStringLiteral("snake_case")}},
        {QStringLiteral("'s \""), {QStringLiteral("it's \"quoted\"")}},
        {QStringLiteral("\\"), {QStringLiteral("back\\slash")}},
        {QStringLiteral("école"), {QStringLiteral("ÉCOLE d'été")}},
        {QStringLiteral("ПРИВЕТ"), {QStringLiteral("Привет мир")}},
        {QStringLiteral("description"), {QStringLiteral("Described")}},
        {QStringLiteral("nothing like it"), {}},
    };
    for (const Case& c : cases)
        EXPECT_EQ(search(c.text), c.expected) << c.text.toStdString();
    // An empty search returns all nine entries: the eight titles plus Described.
    EXPECT_EQ(search(QString()).size(), 9);
}

TEST_P(StoreProgramTest, ListingIsNewestFirstAndPagesWithLimitAndStart)
{
    const QByteArray token = signedInUser(QStringLiteral("ada@example.org"));
    for (int i = 1; i <= 5; ++i)
        ASSERT_EQ(publish(token, QStringLiteral("P%1").arg(i)).code(), 200);

    // Five entries, newest first: start 0 gives P5, P4; start 2 gives P3, P2; start 4 leaves only
    // P1; start 9 is past the end and gives nothing.
    EXPECT_EQ(titles(get(QStringLiteral("/rest/program?limit=2&start=0"))), QStringList({"P5", "P4"}));
    EXPECT_EQ(titles(get(QStringLiteral("/rest/program?start=2&limit=2"))), QStringList({"P3", "P2"}));
    EXPECT_EQ(titles(get(QStringLiteral("/rest/program?limit=2&start=4"))), QStringList({"P1"}));
    EXPECT_TRUE(titles(get(QStringLiteral("/rest/program?limit=2&start=9"))).isEmpty());
    // A limit far above the row count is accepted and answers all five.
    EXPECT_EQ(titles(get(QStringLiteral("/rest/program?limit=100000&start=0"))).size(), 5);
    // Negative or non-numeric paging values are refused with 400 and a message.
    for (const char* bad : {"limit=-1", "limit=many", "start=-3"}) {
        const HttpReply reply = get(QStringLiteral("/rest/program?") + QLatin1String(bad));
        EXPECT_EQ(reply.code(), 400) << bad;
        EXPECT_FALSE(reply.errorMessage().isEmpty()) << bad;
    }
}

TEST_P(StoreProgramTest, UploadRefusesNonDocumentsAndOversizedBodies)
{
    const QByteArray token = signedInUser(QStringLiteral("ada@example.org"));
    const QUrl upload = url(QStringLiteral("/rest/programBinary"));

    // A truncated JSON body is not a document.
    const HttpReply notJson = httpRequest("POST", upload, token, "{\"title\": 1", "application/octet-stream");
    EXPECT_EQ(notJson.code(), 400);
    EXPECT_TRUE(notJson.errorMessage().startsWith("the body is not a snippet document")) << notJson.body.toStdString();
    // Valid JSON that lacks the snippet document's form is refused as well.
    const HttpReply notSnippet = httpRequest("POST", upload, token, "{\"title\": \"x\"}", "application/octet-stream");
    EXPECT_EQ(notSnippet.code(), 400);

    // 17 MiB of spaces is over the upload limit and is answered with 413.
    const HttpReply huge = httpRequest("POST", upload, token, QByteArray(17 * 1024 * 1024, ' '), "application/octet-stream");
    EXPECT_EQ(huge.code(), 413);
    EXPECT_EQ(huge.status, 413);
    EXPECT_FALSE(huge.errorMessage().isEmpty());

    // Far beyond the limit the connection is cut off rather than read to its end.
    const HttpReply flood = httpRequest("POST", upload, token, QByteArray(40 * 1024 * 1024, ' '), "application/octet-stream");
    // Status 0 is accepted alongside 413; either way, the listing that follows must still succeed.
    EXPECT_TRUE(flood.status == 413 || flood.status == 0) << flood.status;
    EXPECT_EQ(get(QStringLiteral("/rest/program"), token).code(), 200);

    // An entry must name a document its caller uploaded.
    const HttpReply bogus = postJson(QStringLiteral("/rest/program"),
                                     {{"programTitle", "t"}, {"programDescription", "d"}, {"programIcon", "i"},
                                      {"programDownloadKey", "0123456789abcdef0123456789abcdef"}},
                                     token);
    // The key is well formed but names no upload by this caller, so the entry is refused.
    EXPECT_EQ(bogus.code(), 400);
    const HttpReply missing = postJson(QStringLiteral("/rest/program"), {{"programTitle", "t"}}, token);
    // A body with only a title lacks the other fields and is refused.
    EXPECT_EQ(missing.code(), 400);
}

TEST_P(StoreProgramTest, DownloadByKeyAnswersTheExactBytesWithoutAnyHeader)
{
    const QByteArray token = signedInUser(QStringLiteral("ada@example.org"));
    Program program;
    program.title = QStringLiteral("Bytes \u00e9\u4e2d");
    // Pretty-printed on purpose: the store keeps the upload as sent, not re-encoded.
    const QByteArray document = QJsonDocument(program.toJson().toObject()).toJson(QJsonDocument::Indented);
    const HttpReply upload =
        httpRequest("POST", url(QStringLiteral("/rest/programBinary")), token, document, "application/octet-stream");
    ASSERT_EQ(upload.code(), 200) << upload.body.toStdString();
    const QString key = upload.data().toObject().value("downloadKey").toString();

    // The REST call answers an address; the file itself is then fetched from that URL.
    const HttpReply address = get(QStringLiteral("/rest/programBinary?downloadKey=") + key);
    ASSERT_EQ(address.code(), 200);
    const QUrl downloadUrl(address.data().toObject().value("downloadUrl").toString());
    ASSERT_TRUE(downloadUrl.isValid());
    const HttpReply file = httpRequest("GET", downloadUrl);
    EXPECT_EQ(file.status, 200);
    // The downloaded body must equal the indented upload byte for byte.
    EXPECT_EQ(file.body, document);

    // A key that was never issued answers 404 both on the REST lookup and on the files path.
    EXPECT_EQ(get(QStringLiteral("/rest/programBinary?downloadKey=ffffffffffffffffffffffffffffffff")).code(), 404);
    EXPECT_EQ(httpRequest("GET", url(QStringLiteral("/files/ffffffffffffffffffffffffffffffff"))).status, 404);
}

TEST_P(StoreProgramTest, RecommendationServesItsCoverWithItsContentType)
{
    const QByteArray token = signedInUser(QStringLiteral("ada@example.org"));
    const QString uuid = publish(token, QStringLiteral("Recommended")).data().toObject().value("programUuid").toString();
    // A 4 by 3 red PNG is encoded in memory, so the served cover can be compared byte for byte.
    QImage picture(4, 3, QImage::Format_RGB32);
    picture.fill(Qt::red);
    QByteArray png;
    QBuffer buffer(&png);
    buffer.open(QIODevice::WriteOnly);
    picture.save(&buffer, "PNG");
    const QString coverPath = m_folder.filePath(QStringLiteral("cover.png"));
    QFile cover(coverPath);
    ASSERT_TRUE(cover.open(QIODevice::WriteOnly));
    cover.write(png);
    cover.close();

    // The recommend command runs as a separate process with the database arguments and client key,
    // and must exit with 0.
    const auto result = StoreProcess::runCommand(QStringList{QStringLiteral("recommend"), uuid, QStringLiteral("--cover"), coverPath}
                                                 + databaseArguments(), clientKey);
    ASSERT_EQ(result.exitCode, 0) << result.errors.toStdString();

    const QJsonArray rows = get(QStringLiteral("/rest/programRecommendation?limit=500&start=0")).data().toArray();
    ASSERT_EQ(rows.size(), 1);
    const QJsonObject row = rows.at(0).toObject();
    EXPECT_EQ(row.value("programUuid").toString(), uuid);
    EXPECT_EQ(row.value("programTitle").toString(), "Recommended");
    for (const char* key : {"recommendationUuid", "programUuid", "programTitle", "programDescription", "programIcon",
                            "programAuthor", "programDownloadKey", "coverImageKey", "createAt", "updateAt"})
        EXPECT_TRUE(row.value(key).isString()) << key;

    // The cover is served under /images/ at the row's coverImageKey, with the PNG content type and
    // the exact bytes.
    const HttpReply image = httpRequest("GET", url(QStringLiteral("/images/") + row.value("coverImageKey").toString()));
    EXPECT_EQ(image.status, 200);
    EXPECT_EQ(image.contentType, "image/png");
    EXPECT_EQ(image.body, png);

    // A cover path that does not exist makes the command fail with a nonzero exit and error text.
    const auto refused = StoreProcess::runCommand(QStringList{QStringLiteral("recommend"), uuid, QStringLiteral("--cover"),
                                                              m_folder.filePath(QStringLiteral("missing.png"))}
                                                  + databaseArguments(), clientKey);
    EXPECT_NE(refused.exitCode, 0);
    EXPECT_FALSE(refused.errors.isEmpty());
}

TEST_P(StoreProgramTest, SnippetPageEscapesStoreTexts)
{
    // The second argument carries markup too, and the page must not reproduce it raw.
    const QByteArray token = signedInUser(QStringLiteral("ada@example.org"), QStringLiteral("<b>Ada</b>"));
    const QString key = publish(token, QStringLiteral("<script>alert(1)</script>"), QStringLiteral("a & b \"c\" 'd'"))
                            .data().toObject().value("programDownloadKey").toString();

    const HttpReply page = httpRequest("GET", url(QStringLiteral("/snippet?id=") + key));
    EXPECT_EQ(page.status, 200);
    EXPECT_TRUE(page.contentType.startsWith("text/html"));
    const QString html = QString::fromUtf8(page.body);
    // Neither the title's script tag nor the bold tag may appear raw; their escaped forms must,
    // with &, double quotes and single quotes all encoded.
    EXPECT_FALSE(html.contains("<script>"));
    EXPECT_FALSE(html.contains("<b>Ada"));
    EXPECT_TRUE(html.contains("&lt;script&gt;alert(1)&lt;/script&gt;"));
    EXPECT_TRUE(html.contains("a &amp; b &quot;c&quot; &#39;d&#39;"));
    // The page links to the document's file by its key.
    EXPECT_TRUE(html.contains("/files/" + key));

    EXPECT_EQ(httpRequest("GET", url(QStringLiteral("/snippet?id=nothing"))).status, 404);
}

TEST_P(StoreProgramTest, UnknownPathsAnswerAnEnvelope404)
{
    // A path outside the API, the root, and an extra segment under a known endpoint all answer 404
    // with an envelope carrying a message.
    for (const char* path : {"/rest/nothing", "/", "/rest/program/extra"}) {
        const HttpReply reply = get(QString::fromLatin1(path));
        EXPECT_EQ(reply.status, 404) << path;
        EXPECT_EQ(reply.code(), 404) << path;
        EXPECT_FALSE(reply.errorMessage().isEmpty()) << path;
    }
}

TEST_P(StoreProgramTest, CallersThatHangUpEarlyLeaveTheServiceServing)
{
    const QByteArray token = signedInUser(QStringLiteral("ada@example.org"));
    const QByteArray signIn = QJsonDocument(QJsonObject{{"email", "ada@example.org"}, {"password", "correct horse"}})
                                  .toJson(QJsonDocument::Compact);
    // Twenty times, a complete sign-in request is written over a raw socket and the connection is
    // aborted before any reply is read.
    for (int i = 0; i < 20; ++i) {
        QTcpSocket socket;
        socket.connectToHost(QHostAddress::LocalHost, quint16(m_store->baseUrl().port()));
        ASSERT_TRUE(socket.waitForConnected(30000));
        // The request is built by hand so that Content-Length matches the body, letting the store
        // read it fully before the caller hangs up.
        socket.write("POST /api/signInUsingEmail HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n"
                     "Authorization: " + anonymous() + "\r\nContent-Length: " + QByteArray::number(signIn.size())
                     + "\r\n\r\n" + signIn);
        socket.waitForBytesWritten(30000);
        socket.abort();
    }
    // Afterwards the store must still answer a normal request, and its process must still be
    // running.
    EXPECT_EQ(get(QStringLiteral("/rest/program"), token).code(), 200);
    EXPECT_TRUE(m_store->isRunning());
}

TEST_P(StoreProgramTest, ARestartKeepsAccountsEntriesAndFiles)
{
    const QByteArray token = signedInUser(QStringLiteral("ada@example.org"));
    const QString key = publish(token, QStringLiteral("Kept")).data().toObject().value("programDownloadKey").toString();

    // The restart keeps the database and the files, which the checks below read back.
    restartStore();

    EXPECT_EQ(titles(get(QStringLiteral("/rest/program"))), QStringList({"Kept"}));
    // The token issued before the restart is still accepted, and the password still signs in.
    EXPECT_EQ(get(QStringLiteral("/rest/program"), token).code(), 200);
    EXPECT_EQ(postJson(QStringLiteral("/api/signInUsingEmail"), {{"email", "ada@example.org"}, {"password", "correct horse"}},
                       anonymous())
                  .code(),
              200);
    const HttpReply address = get(QStringLiteral("/rest/programBinary?downloadKey=") + key);
    // The downloaded file parses back into a document with the stored title.
    EXPECT_EQ(Program::fromData(httpRequest("GET", QUrl(address.data().toObject().value("downloadUrl").toString())).body).title,
              "Kept");
}

TEST_P(StoreProgramTest, TwoServiceProcessesShareOneDatabase)
{
    // Started with the fixture's options, so it uses the same database.
    StoreProcess second(m_options);
    ASSERT_FALSE(second.baseUrl().isEmpty()) << second.errorText().toStdString();
    const QByteArray token = signedInUser(QStringLiteral("ada@example.org"));
    ASSERT_EQ(publish(token, QStringLiteral("Shared")).code(), 200);

    // An entry published through the first process is listed by the second.
    const HttpReply listed = httpRequest("GET", QUrl(second.baseUrl().toString() + "/rest/program"), token);
    EXPECT_EQ(titles(listed), QStringList({"Shared"}));
}

TEST_P(StoreProgramTest, ImportPublishesADocumentFromTheCommandLine)
{
    Program program;
    program.title = QStringLiteral("Imported example");
    // The document is written to the test folder and imported under another account with the
    // command-line tool.
    const QString path = m_folder.filePath(QStringLiteral("example.quillmarsh"));
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.write(program.toData());
    file.close();

    const QStringList command = QStringList{QStringLiteral("import"), path, QStringLiteral("--as"),
                                            QStringLiteral("examples@example.org")} + databaseArguments();
    const auto result = StoreProcess::runCommand(command, clientKey);
    ASSERT_EQ(result.exitCode, 0) << result.errors.toStdString();
    // The imported document is listed like any published one.
    EXPECT_EQ(titles(get(QStringLiteral("/rest/program"))), QStringList({"Imported example"}));

    QFile broken(m_folder.filePath(QStringLiteral("broken.quillmarsh")));
    ASSERT_TRUE(broken.open(QIODevice::WriteOnly));
    broken.write("not a document");
    broken.close();
    // A file that is not a document makes the import fail with that message.
    const auto refused = StoreProcess::runCommand(QStringList{QStringLiteral("import"), broken.fileName(), QStringLiteral("--as"),
                                                              QStringLiteral("examples@example.org")} + databaseArguments(),
                                                  clientKey);
    EXPECT_NE(refused.exitCode, 0);
    EXPECT_TRUE(refused.errors.contains("not a snippet document")) << refused.errors.toStdString();
}

// Every test runs once per engine.
INSTANTIATE_TEST_SUITE_P(Engines, StoreProgramTest, ::testing::Values(StoreEngine::sqlite, StoreEngine::postgresql),
                         engineName);

} // namespace
