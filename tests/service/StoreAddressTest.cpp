/*
 * Checks, on both SQLite and PostgreSQL, how the store hands out addresses and download keys.
 * Download addresses are built from the store's own base URL or from `--public-url`, never from
 * the request's Host header. Every download key an entry was ever given leads to its newest
 * version, and another account's copy keeps keys of its own. The last test rewinds a live database
 * to schema version 1, restarts the store on it, and checks that the entries survive the upgrade.
 * The fixture helpers fetch a key's download address, send a GET with any Host header, and read
 * the key out of a publish reply.
 */
#include "StoreTestSupport.h"

#include "service/StoreDatabase.h"

#include <QSqlDatabase>
#include <QSqlQuery>

#include <QJsonArray>
#include <QTcpSocket>

using namespace quillmarsh;
using namespace quillmarsh::test;

namespace {

class StoreAddressTest : public StoreFixture {
protected:
    // Returns an empty string when the reply has no `downloadUrl`; a status other than 200 fails
    // the test and prints the body.
    QString downloadUrl(const QString& key)
    {
        const HttpReply reply = get(QStringLiteral("/rest/programBinary?downloadKey=") + key);
        EXPECT_EQ(reply.code(), 200) << reply.body.toStdString();
        return reply.data().toObject().value("downloadUrl").toString();
    }
    // A GET with a Host header of our choosing; answers the raw reply.
    QByteArray getWithHost(const QByteArray& path, const QByteArray& host)
    {
        // A raw socket lets the Host header carry any text, including a foreign host.
        QTcpSocket socket;
        socket.connectToHost(QHostAddress::LocalHost, quint16(m_store->baseUrl().port()));
        EXPECT_TRUE(socket.waitForConnected(30000));
        socket.write("GET " + path + " HTTP/1.1\r\nHost: " + host + "\r\nAuthorization: " + anonymous()
                     + "\r\nConnection: close\r\n\r\n");
        // Read up to the end of the body its Content-Length announces.
        QByteArray reply;
        // Without a Content-Length, this loop ends only when the server closes the connection
        // (`Connection: close`) or 30 s pass with nothing read.
        while (socket.waitForReadyRead(30000)) {
            reply += socket.readAll();
            const qsizetype end = reply.indexOf("\r\n\r\n");
            const qsizetype at = reply.toLower().indexOf("content-length:");
            // Stops once the header block has ended and the body holds the announced length; 15 is
            // the length of "content-length:". For example, with headers ending at offset 100, a
            // reply of 150 bytes and a length of 46, 150 - 100 - 4 = 46, so reading stops.
            if (end >= 0 && at >= 0 && at < end
                && reply.size() - end - 4 >= reply.mid(at + 15, reply.indexOf('\r', at) - at - 15).trimmed().toLongLong())
                break;
        }
        return reply;
    }
    // Reads the key that a publish reply gives to the version it stored.
    static QString keyOf(const HttpReply& published)
    {
        return published.data().toObject().value("programDownloadKey").toString();
    }
};

TEST_P(StoreAddressTest, DownloadAddressesComeFromTheListenAddressNotTheHostHeader)
{
    const QByteArray token = signedInUser(QStringLiteral("ada@example.org"));
    const QString key = keyOf(publish(token, QStringLiteral("Shared")));
    const QString expected = m_store->baseUrl().toString() + "/files/" + key;

    // A plain host, one with a port, and a foreign host with a port; each reply must still hold
    // the address built from the listen address.
    for (const QByteArray host : {"example.org", "example.org:443", "evil.example:8080"}) {
        const QByteArray reply = getWithHost("/rest/programBinary?downloadKey=" + key.toLatin1(), host);
        EXPECT_TRUE(reply.contains(expected.toUtf8())) << host.toStdString() << ": " << reply.toStdString();
    }
    EXPECT_EQ(downloadUrl(key), expected);
}

TEST_P(StoreAddressTest, APublicUrlIsTheBaseOfEveryAddressHandedOut)
{
    // The trailing slash of the base must not double up: the expected address is
    // `.../base/files/<key>`.
    m_options.extraArguments = {"--public-url", "https://store.example.org/base/"};
    // The extra argument only takes effect once the store restarts.
    restartStore();
    const QByteArray token = signedInUser(QStringLiteral("ada@example.org"));
    const QString key = keyOf(publish(token, QStringLiteral("Shared")));

    EXPECT_EQ(downloadUrl(key), "https://store.example.org/base/files/" + key);
    // The snippet page links to the same public address.
    const HttpReply page = httpRequest("GET", url(QStringLiteral("/snippet?id=") + key));
    EXPECT_TRUE(page.body.contains("href=\"https://store.example.org/base/files/" + key.toLatin1() + "\""))
        << page.body.toStdString();
}

TEST_P(StoreAddressTest, APublicUrlThatIsNoHttpAddressStopsTheStart)
{
    // Three values that must stop the start: a non-HTTP scheme, no scheme at all, and a query
    // string.
    for (const char* value : {"ftp://store.example.org", "store.example.org", "https://store.example.org/?a=b"}) {
        StoreProcess::Options options = m_options;
        options.extraArguments = {"--public-url", value};
        StoreProcess refused(options);
        // A refused start leaves the base URL empty, and the error text names the option.
        EXPECT_TRUE(refused.baseUrl().isEmpty()) << value;
        EXPECT_TRUE(refused.errorText().contains("--public-url")) << refused.errorText().toStdString();
    }
}

TEST_P(StoreAddressTest, EveryKeyOfAnEntryLeadsToItsCurrentVersion)
{
    const QByteArray token = signedInUser(QStringLiteral("ada@example.org"));
    const HttpReply first = publish(token, QStringLiteral("Version 1"));
    const QString uuid = first.data().toObject().value("programUuid").toString();
    const QString key1 = keyOf(first);
    const QString key2 = keyOf(publish(token, QStringLiteral("Version 2"), {}, uuid));
    const QString key3 = keyOf(publish(token, QStringLiteral("Version 3"), {}, uuid));
    // Each republish must have issued a fresh key, or the loop below would prove nothing.
    ASSERT_NE(key1, key3);
    ASSERT_NE(key2, key3);

    // Old and new keys alike must serve the page of version 3 and a download address ending in the
    // newest key.
    for (const QString& key : {key1, key2, key3}) {
        const HttpReply page = httpRequest("GET", url(QStringLiteral("/snippet?id=") + key));
        EXPECT_EQ(page.status, 200) << key.toStdString();
        EXPECT_TRUE(page.body.contains("Version 3")) << key.toStdString();
        EXPECT_TRUE(downloadUrl(key).endsWith("/files/" + key3)) << key.toStdString();
    }
    // The superseded documents are gone from storage; the current one is served.
    EXPECT_EQ(httpRequest("GET", url("/files/" + key1)).status, 404);
    EXPECT_EQ(httpRequest("GET", url("/files/" + key2)).status, 404);
    EXPECT_EQ(httpRequest("GET", url("/files/" + key3)).status, 200);
}

TEST_P(StoreAddressTest, AnotherAccountsCopyKeepsItsOwnKeysApart)
{
    const QByteArray ada = signedInUser(QStringLiteral("ada@example.org"));
    const QByteArray eve = signedInUser(QStringLiteral("eve@example.org"));
    const HttpReply original = publish(ada, QStringLiteral("Ada's"));
    const QString uuid = original.data().toObject().value("programUuid").toString();
    // Eve publishes under Ada's program UUID; her reply's key must stay apart from Ada's.
    const QString copyKey = keyOf(publish(eve, QStringLiteral("Eve's"), {}, uuid));

    // The page escapes the apostrophe as `&#39;`.
    EXPECT_TRUE(httpRequest("GET", url(QStringLiteral("/snippet?id=") + keyOf(original))).body.contains("Ada&#39;s"));
    EXPECT_TRUE(httpRequest("GET", url(QStringLiteral("/snippet?id=") + copyKey)).body.contains("Eve&#39;s"));
    // Ada's document stays downloadable after Eve's copy is made.
    EXPECT_EQ(httpRequest("GET", url("/files/" + keyOf(original))).status, 200);
}

TEST_P(StoreAddressTest, AStoreOfTheFirstSchemaIsUpgradedAndKeepsItsEntries)
{
    const QByteArray token = signedInUser(QStringLiteral("ada@example.org"));
    const HttpReply first = publish(token, QStringLiteral("Before the upgrade"));
    const QString uuid = first.data().toObject().value("programUuid").toString();
    // The store is stopped before its database is rewritten underneath it.
    m_store.reset();
    {
        // Back to what the first schema had (statements run unprepared: PostgreSQL prepares no DDL).
        QSqlDatabase db = databaseBesideTheStore("first-schema");
        ASSERT_TRUE(db.open());
        // The search indexes came later still.
        const std::vector<const char*> searchIndexes =
            GetParam() == StoreEngine::sqlite
                ? std::vector<const char*>{"DROP TRIGGER programs_texts_inserted", "DROP TRIGGER programs_texts_changed",
                                           "DROP TABLE search_texts_changed", "DROP TRIGGER programs_searched_insert",
                                           "DROP TRIGGER programs_searched_update",
                                           "DROP TRIGGER programs_searched_delete", "DROP TABLE programs_search",
                                           "DROP TABLE program_grams", "DROP INDEX programs_search_id",
                                           "ALTER TABLE programs DROP COLUMN search_id",
                                           "ALTER TABLE programs DROP COLUMN search_grams"}
                : std::vector<const char*>{"DROP TRIGGER programs_texts_changed ON programs",
                                           "DROP FUNCTION program_texts_changed", "DROP TABLE search_texts_changed",
                                           "DROP INDEX programs_title_trigrams",
                                           "DROP INDEX programs_description_trigrams", "DROP INDEX programs_grams",
                                           "ALTER TABLE programs DROP COLUMN search_grams"};
        // The search-index statements run first, then the tables and indexes added after schema 1.
        // The last statement sets the version back to 1.
        std::vector<const char*> statements(searchIndexes);
        for (const char* statement : {"DROP TABLE program_keys", "DROP TABLE listing_version",
                                      "DROP INDEX binaries_owner", "DROP INDEX binaries_created",
                                      "UPDATE schema_version SET version = 1"})
            statements.push_back(statement);
        for (const char* statement : statements) {
            QSqlQuery query(db);
            // Each statement runs straight from its text; a failure names the statement but lets
            // the rest run.
            EXPECT_TRUE(query.exec(QString::fromLatin1(statement))) << statement;
        }
        db.close();
    }
    // Called after the block ends, so that no QSqlDatabase handle to this connection is still
    // alive.
    QSqlDatabase::removeDatabase("first-schema");
    // Starting on a version-1 database makes the store upgrade it.
    startStore();

    const QString key1 = keyOf(first);
    // A republish after the upgrade must still supersede the key issued before it.
    const QString key2 = keyOf(publish(token, QStringLiteral("After the upgrade"), {}, uuid));
    EXPECT_TRUE(httpRequest("GET", url(QStringLiteral("/snippet?id=") + key1)).body.contains("After the upgrade"));
    EXPECT_TRUE(downloadUrl(key1).endsWith("/files/" + key2));
    const QJsonArray rows = get(QStringLiteral("/rest/program")).data().toArray();
    // Republishing replaces the entry's row rather than adding a second one.
    ASSERT_EQ(rows.size(), 1);
    EXPECT_EQ(rows.at(0).toObject().value("programTitle").toString(), "After the upgrade");
}

// Each test runs once per engine; `engineName` names each instance.
INSTANTIATE_TEST_SUITE_P(Engines, StoreAddressTest, ::testing::Values(StoreEngine::sqlite, StoreEngine::postgresql),
                         engineName);

} // namespace
