/*
 * Runs the store's limit checks against each database engine. Each test restarts the store with
 * command-line limits, signs in, stores documents through the helpers below, and then asserts the
 * HTTP status, the error text and what the listing shows afterwards. The helpers are used in one
 * order: upload answers a download key, createEntry turns that key into a listed entry (or, given
 * a uuid, updates one), and listing reads the rows back. Limits are set before anything is stored,
 * except in one test that stores first and then restarts to show older rows cut to the new limits.
 */
#include "StoreTestSupport.h"
#include "support/GtestWait.h"

#include "core/Program.h"

#include <QImage>
#include <QJsonArray>
#include <QJsonDocument>

using namespace quillmarsh;
using namespace quillmarsh::test;

namespace {

// Fixture that adds upload, entry and listing helpers to StoreFixture's signed-in users and
// requests.
class StoreLimitsTest : public StoreFixture {
protected:
    // Uploads a document; answers its download key (empty when refused) and the reply.
    std::pair<QString, HttpReply> upload(const QByteArray& token, const QString& description)
    {
        Program program;
        program.title = QStringLiteral("Upload");
        // The description is the only part that varies, so callers set the upload's size through
        // it; the title stays fixed.
        program.description = description;
        const HttpReply reply = httpRequest("POST", url(QStringLiteral("/rest/programBinary")), token,
                                            program.toData(), "application/octet-stream");
        // A refused upload's data has no downloadKey, so toString yields an empty string rather
        // than failing.
        return {reply.data().toObject().value("downloadKey").toString(), reply};
    }
    // Posts an entry for an uploaded key. With an empty uuid the store is asked to create a new
    // entry; with a uuid it is asked to update that entry.
    HttpReply createEntry(const QByteArray& token, const QString& key, const QString& title,
                          const QString& description, const QString& icon, const QString& uuid = {})
    {
        QJsonObject body{{"programTitle", title},
                         {"programDescription", description},
                         {"programIcon", icon},
                         {"programDownloadKey", key}};
        // For a create the uuid key is left out entirely rather than sent empty.
        if (!uuid.isEmpty())
            body.insert("programUuid", uuid);
        return postJson(QStringLiteral("/rest/program"), body, token);
    }
    // The default query asks for up to 500 rows, enough for every entry these tests make; callers
    // can pass another query, such as a programUuid filter.
    QJsonArray listing(const QString& query = QStringLiteral("?limit=500"))
    {
        const HttpReply reply = get(QStringLiteral("/rest/program") + query);
        // This is an expectation, not an assertion, so the helper still returns, and the caller
        // checks the rows itself.
        EXPECT_EQ(reply.code(), 200) << reply.body.left(300).toStdString();
        return reply.data().toArray();
    }
};

TEST_P(StoreLimitsTest, EntryFieldsPastTheirLengthAreRefusedOnCreateAndUpdate)
{
    // Title 10, description 50, icon 20; each refused case below goes exactly one past one of
    // these limits.
    restartWith({"--max-title-length", "10", "--max-description-length", "50", "--max-icon-length", "20"});
    const QByteArray token = signedInUser(QStringLiteral("ada@example.org"));
    const QString key = upload(token, {}).first;
    // The entry is first created within all limits, so the update half of each case has a uuid to
    // target.
    const HttpReply created = createEntry(token, key, "Short", "fine", "brain.head.profile");
    ASSERT_EQ(created.code(), 200) << created.body.toStdString();
    const QString uuid = created.data().toObject().value("programUuid").toString();

    const QString emoji = QString::fromUtf8("\xF0\x9F\x98\x80"); // one character, two UTF-16 units
    struct Case {
        QString title, description, icon;
        QString refusedField; // empty: accepted
    };
    // The last case sits exactly on every limit. Its title is 10 emoji, which is 20 UTF-16 units,
    // so its acceptance shows that the title limit counts characters, not units.
    const Case cases[] = {
        {QString(11, 'x'), "d", "i", "programTitle"},
        {"t", QString(51, 'x'), "i", "programDescription"},
        {"t", "d", QString(21, 'x'), "programIcon"},
        {emoji.repeated(10), QString(50, 'x'), QString(20, 'x'), {}},
    };
    for (const Case& c : cases) {
        // Each case is tried twice: once as a create (empty uuid) and once as an update of the
        // entry made above.
        for (const QString& target : {QString(), uuid}) {
            const HttpReply reply = createEntry(token, key, c.title, c.description, c.icon, target);
            if (c.refusedField.isEmpty()) {
                EXPECT_EQ(reply.code(), 200) << reply.body.toStdString();
                continue;
            }
            // Both the HTTP status and the reply's own code must be 400, and the message must
            // begin with the refused field's name.
            EXPECT_EQ(reply.status, 400) << c.refusedField.toStdString();
            EXPECT_EQ(reply.code(), 400);
            EXPECT_TRUE(reply.errorMessage().startsWith(c.refusedField + " is longer than"))
                << reply.errorMessage().toStdString();
        }
    }
    // The refused update left the entry as it was last accepted.
    const QJsonArray rows = listing(QStringLiteral("?programUuid=") + uuid);
    ASSERT_EQ(rows.size(), 1);
    // Only the last case was accepted as an update, so its emoji title is what the entry now
    // holds.
    EXPECT_EQ(rows.at(0).toObject().value("programTitle").toString(), emoji.repeated(10));
}

TEST_P(StoreLimitsTest, ListingStopsBeforePassingItsByteLimit)
{
    // Descriptions of up to 1,000 characters are allowed, so each stored row is large, while a
    // listing may carry at most 3,000 bytes.
    restartWith({"--max-description-length", "1000", "--max-listing-bytes", "3000"});
    const QByteArray token = signedInUser(QStringLiteral("ada@example.org"));
    for (int i = 0; i < 4; ++i)
        ASSERT_EQ(publish(token, QStringLiteral("Entry %1").arg(i), QString(1000, QChar(u'é'))).code(), 200);

    const HttpReply reply = get(QStringLiteral("/rest/program?limit=500"));
    ASSERT_EQ(reply.code(), 200);
    // Each row is over 2,000 bytes (the description is 1,000 two-byte characters): one fits.
    ASSERT_EQ(reply.data().toArray().size(), 1);
    // Listings are newest first, so the one row that fits is the last one published, Entry 3.
    EXPECT_EQ(reply.data().toArray().at(0).toObject().value("programTitle").toString(), "Entry 3");
    // The body as a whole may run up to 30 bytes past the configured limit.
    EXPECT_LE(reply.body.size(), 3000 + 30);
    // Small rows are not cut: the limit ends pages, not fields.
    EXPECT_EQ(reply.data().toArray().at(0).toObject().value("programDescription").toString().size(), 1000);
}

TEST_P(StoreLimitsTest, EntriesStoredBeforeALimitAreListedCutToIt)
{
    // Generous limits, so a 300-character title and a 30,000-character description are stored
    // whole.
    restartWith({"--max-title-length", "1000", "--max-description-length", "100000"});
    const QByteArray token = signedInUser(QStringLiteral("ada@example.org"));
    ASSERT_EQ(publish(token, QString(300, 't'), QString(30000, 'd')).code(), 200);

    // The restart lowers the limits below what is already stored; the listing below must show the
    // title cut from 300 to 20 characters and the description from 30,000 to 100.
    restartWith({"--max-title-length", "20", "--max-description-length", "100"});
    const QJsonArray rows = listing();
    ASSERT_EQ(rows.size(), 1);
    EXPECT_EQ(rows.at(0).toObject().value("programTitle").toString(), QString(20, 't'));
    EXPECT_EQ(rows.at(0).toObject().value("programDescription").toString(), QString(100, 'd'));
}

TEST_P(StoreLimitsTest, ListingRowsAreTheSameJsonAsBefore)
{
    const QByteArray token = signedInUser(QStringLiteral("ada@example.org"));
    // Covers JSON escapes (quote, backslash, tab, newline), a control character, a two-byte and a
    // four-byte UTF-8 character; each must come back unchanged in both the title and the
    // description.
    const QString text = QString::fromUtf8("quote \" backslash \\ tab \t newline \n bell \x07 \xC3\xA9 \xF0\x9F\x98\x80");
    ASSERT_EQ(publish(token, text, text).code(), 200);
    const QJsonObject row = listing().at(0).toObject();
    EXPECT_EQ(row.value("programTitle").toString(), text);
    EXPECT_EQ(row.value("programDescription").toString(), text);
    EXPECT_TRUE(QDateTime::fromString(row.value("createAt").toString(), Qt::ISODateWithMs).isValid());
    // 24 characters is a date and time with milliseconds, yyyy-MM-ddTHH:mm:ss.zzz (23 characters),
    // plus one more character.
    EXPECT_EQ(row.value("createAt").toString().size(), 24) << row.value("createAt").toString().toStdString();
    // updateAt must lie within two minutes (120,000 ms) of the test machine's clock.
    EXPECT_LE(qAbs(QDateTime::fromString(row.value("updateAt").toString(), Qt::ISODateWithMs).toMSecsSinceEpoch()
                   - QDateTime::currentMSecsSinceEpoch()),
              120000);
}

TEST_P(StoreLimitsTest, UnpublishedUploadsPastTheQuotaAreRefusedUntilOneIsPublished)
{
    Program program;
    program.description = QString(2000, 'x');
    // The size of one document with a 2,000-character description sets the scale of the quota.
    const qint64 size = program.toData().size();
    // The quota is two and a half documents. Two uploads fit; a third would bring the total to
    // three and is refused with 413. The half-document margin also covers the upload's own title,
    // which the measured document does not set.
    restartWith({"--upload-quota", QString::number(2 * size + size / 2)});
    const QByteArray ada = signedInUser(QStringLiteral("ada@example.org"));
    const QByteArray eve = signedInUser(QStringLiteral("eve@example.org"));

    const QString first = upload(ada, program.description).first;
    ASSERT_FALSE(first.isEmpty());
    ASSERT_FALSE(upload(ada, program.description).first.isEmpty());
    // A third upload from the same account gets no key back.
    const auto [refusedKey, refused] = upload(ada, program.description);
    EXPECT_TRUE(refusedKey.isEmpty());
    EXPECT_EQ(refused.status, 413);
    EXPECT_TRUE(refused.errorMessage().contains("quota")) << refused.errorMessage().toStdString();
    // Another account has its own quota.
    EXPECT_FALSE(upload(eve, program.description).first.isEmpty());

    // Publishing the first upload turns it into an entry, after which another upload fits again;
    // so only unpublished uploads count against the quota.
    ASSERT_EQ(createEntry(ada, first, "Published", "", "brain.head.profile").code(), 200);
    EXPECT_FALSE(upload(ada, program.description).first.isEmpty());
}

TEST_P(StoreLimitsTest, UnpublishedUploadsOlderThanTheirLifetimeAreRemoved)
{
    // An upload made two hours ago rather than a short lifetime waited out: an
    // upload of a moment ago is looked at well within its lifetime however
    // slow the machine, by the same sweep that removes the old one.
    restartWith({"--unpublished-lifetime", "3600"});
    const QByteArray token = signedInUser(QStringLiteral("ada@example.org"));
    const QString published = upload(token, {}).first;
    ASSERT_EQ(createEntry(token, published, "Kept", "", "brain.head.profile").code(), 200);
    // Two unpublished uploads: the abandoned one is aged below, and the fresh one stays as it was
    // made.
    const QString abandoned = upload(token, {}).first;
    const QString fresh = upload(token, {}).first;
    ASSERT_FALSE(fresh.isEmpty());
    // The abandoned file is served before it is aged, so the later 404 comes from the sweep and
    // not from a failed upload.
    EXPECT_EQ(httpRequest("GET", url("/files/" + abandoned)).status, 200);
    // created_at is moved back by 7,200,000 ms, which is two hours, in both tables that hold the
    // key; that is well past the 3600 lifetime set above.
    for (const QString table : {"binaries", "unpublished_uploads"})
        valueOnDatabase(QStringLiteral("UPDATE %1 SET created_at = created_at - 7200000 WHERE download_key = ?").arg(table),
                        {abandoned});

    // A store's housekeeping sweeps as it starts, then once a minute at most.
    restartStore();
    // Polls until the aged file answers 404.
    WAIT_FOR(httpRequest("GET", url("/files/" + abandoned)).status == 404);
    // The fresh upload and the published one both survive the same sweep.
    EXPECT_EQ(httpRequest("GET", url("/files/" + fresh)).status, 200);
    EXPECT_EQ(httpRequest("GET", url("/files/" + published)).status, 200);
}

TEST_P(StoreLimitsTest, TextParametersWithNulAreRefused)
{
    const QByteArray token = signedInUser(QStringLiteral("ada@example.org"));
    const QString key = upload(token, {}).first;
    ASSERT_EQ(createEntry(token, key, "x and y", "", "brain.head.profile").code(), 200);
    // A percent-encoded NUL, so it reaches the server inside a query parameter.
    const QString nul = QStringLiteral("%00");

    // One text parameter per endpoint, each carrying a NUL inside it or at its end.
    const QString gets[] = {
        "/rest/program?searchText=x" + nul + "y",
        "/rest/program?programUuid=a" + nul,
        "/rest/programRecommendation?recommendationUuid=a" + nul,
        "/rest/user?localId=a" + nul,
        "/rest/programBinary?downloadKey=" + key + nul,
        "/snippet?id=" + key + nul,
    };
    for (const QString& path : gets) {
        const HttpReply reply = get(path, token);
        EXPECT_EQ(reply.status, 400) << path.toStdString() << " " << reply.body.left(200).toStdString();
        EXPECT_EQ(reply.code(), 400) << path.toStdString();
        // The error message names the character as U+0000.
        EXPECT_TRUE(reply.errorMessage().contains("U+0000")) << path.toStdString();
    }
    // A raw NUL inside JSON bodies, tried in a sign-in email and in an entry title.
    const QString withNul = QStringLiteral("a") + QChar(u'\0') + QStringLiteral("b");
    const HttpReply signIn = postJson(QStringLiteral("/api/signInUsingEmail"),
                                      {{"email", "ada@example.org" + withNul}, {"password", "correct horse"}}, anonymous());
    EXPECT_EQ(signIn.code(), 400) << signIn.body.toStdString();
    const HttpReply entry = createEntry(token, key, withNul, "", "brain.head.profile");
    EXPECT_EQ(entry.code(), 400) << entry.body.toStdString();
    // The refused title left the entry made above untouched.
    EXPECT_EQ(listing().at(0).toObject().value("programTitle").toString(), "x and y");
}

TEST_P(StoreLimitsTest, PagesKeptForSpeedFollowChangesMadeByAnyProcess)
{
    // A second store process started with the same options, so it shares the database with the
    // fixture's store.
    StoreProcess second(m_options);
    ASSERT_FALSE(second.baseUrl().isEmpty()) << second.errorText().toStdString();
    auto titlesOnSecond = [&](const QString& path) {
        QStringList titles;
        const HttpReply reply = httpRequest("GET", QUrl(second.baseUrl().toString() + path), anonymous());
        for (const QJsonValue& row : reply.data().toArray())
            titles << row.toObject().value("programTitle").toString();
        return titles;
    };
    const QByteArray token = signedInUser(QStringLiteral("ada@example.org"));
    const QString uuid = publish(token, QStringLiteral("One")).data().toObject().value("programUuid").toString();
    for (int i = 0; i < 2; ++i) { // the second answer is the kept one
        EXPECT_EQ(titlesOnSecond("/rest/program"), QStringList({"One"}));
        EXPECT_EQ(titlesOnSecond("/rest/program?searchText=one"), QStringList({"One"}));
        // Only one entry matches the search, so a page starting at 1 is empty.
        EXPECT_EQ(titlesOnSecond("/rest/program?searchText=one&limit=1&start=1"), QStringList());
    }
    // There are no recommendations yet, so the final check can pass only if the second process
    // sees the change made by the admin command.
    EXPECT_EQ(titlesOnSecond("/rest/programRecommendation?limit=500"), QStringList());

    // Changes through the first process and through an admin command.
    ASSERT_EQ(publish(token, QStringLiteral("Two")).code(), 200);
    // Newest first: the entry published through the first process now heads the second process's
    // listing.
    EXPECT_EQ(titlesOnSecond("/rest/program"), QStringList({"Two", "One"}));
    // Publishing with the uuid updates the existing entry, and the entry keeps its place, since
    // the order follows creation and not the update.
    ASSERT_EQ(publish(token, QStringLiteral("One, renamed"), {}, uuid).code(), 200);
    EXPECT_EQ(titlesOnSecond("/rest/program"), QStringList({"Two", "One, renamed"}));
    EXPECT_EQ(titlesOnSecond("/rest/program?searchText=one"), QStringList({"One, renamed"}));
    // Search stays case-insensitive on the kept path as well.
    EXPECT_EQ(titlesOnSecond("/rest/program?searchText=ONE"), QStringList({"One, renamed"}));
    EXPECT_EQ(titlesOnSecond("/rest/program?limit=1"), QStringList({"Two"}));
    ASSERT_EQ(publish(token, QStringLiteral("One more")).code(), 200);
    // Two titles now contain "one", and the newest, One more, comes first; so a one-row page
    // starting at 1 holds the renamed entry.
    EXPECT_EQ(titlesOnSecond("/rest/program?searchText=one&limit=1&start=1"), QStringList({"One, renamed"}));

    QImage cover(4, 4, QImage::Format_RGB32);
    cover.fill(Qt::red);
    const QString coverPath = m_folder.filePath(QStringLiteral("cover.png"));
    ASSERT_TRUE(cover.save(coverPath));
    // The recommend command runs as its own process against the same database, outside both
    // stores.
    const auto recommended = StoreProcess::runCommand(
        QStringList{QStringLiteral("recommend"), uuid, QStringLiteral("--cover"), coverPath} + databaseArguments(),
        clientKey);
    ASSERT_EQ(recommended.exitCode, 0) << recommended.errors.toStdString();
    EXPECT_EQ(titlesOnSecond("/rest/programRecommendation?limit=500"), QStringList({"One, renamed"}));
}

// Every test runs once per engine, with test names built by engineName.
INSTANTIATE_TEST_SUITE_P(Engines, StoreLimitsTest, ::testing::Values(StoreEngine::sqlite, StoreEngine::postgresql),
                         engineName);

} // namespace
