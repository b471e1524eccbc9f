#include "StoreTestSupport.h"

#include "service/StoreDatabase.h"
#include "service/StoreError.h"
#include "service/StoreRepository.h"
#include "service/StoreSearch.h"

#include <QDeadlineTimer>
#include <QJsonArray>
#include <QSqlError>
#include <QTemporaryDir>
#include <QThread>
#include <QUrlQuery>

using namespace quillmarsh;
using namespace quillmarsh::test;

namespace {

class StoreSearchTest : public StoreFixture {
protected:
    // The titles a search finds, sorted (entries made within one millisecond
    // have no fixed order).
    QStringList found(const QString& text)
    {
        QUrlQuery query;
        query.addQueryItem(QStringLiteral("searchText"), QString(text).replace(QLatin1Char('%'), QStringLiteral("%25")));
        const HttpReply reply = get(QStringLiteral("/rest/program?limit=40&")
                                    + query.toString(QUrl::FullyEncoded).replace(QLatin1Char('+'), QStringLiteral("%2B")));
        EXPECT_EQ(reply.code(), 200) << text.toStdString() << ": " << reply.body.toStdString();
        QStringList titles;
        for (const QJsonValue& row : reply.data().toArray())
            titles << row.toObject().value(QStringLiteral("programTitle")).toString();
        titles.sort();
        return titles;
    }

    void runOnDatabase(const QStringList& statements)
    {
        {
            QSqlDatabase db = databaseBesideTheStore(QStringLiteral("search-test"));
            ASSERT_TRUE(db.open());
            for (const QString& sql : statements) {
                QSqlQuery query(db);
                EXPECT_TRUE(query.exec(sql)) << sql.toStdString() << ": " << query.lastError().text().toStdString();
            }
        }
        QSqlDatabase::removeDatabase(QStringLiteral("search-test"));
    }

    void expectFound(const std::vector<std::pair<QString, QStringList>>& cases)
    {
        for (const auto& [text, titles] : cases)
            EXPECT_EQ(found(text), titles) << "searching " << text.toStdString();
    }
};

// A search finds what the entries' folded title or description contain, for
// every length of text (the index serves three characters or more, shorter
// texts have their own), and follows each change to the entries.
TEST_P(StoreSearchTest, FindsEveryEntryWhoseTitleOrDescriptionContainsTheText)
{
    const QByteArray token = signedInUser(QStringLiteral("ada@example.org"));
    ASSERT_EQ(publish(token, QString::fromUtf8("Über Lamp"), QString::fromUtf8("Lights the 😀 room 100% of_the time"))
                  .code(),
              200);
    const HttpReply desk = publish(token, QStringLiteral("Desk"), QStringLiteral("A \"quoted\" back\\slash"));
    ASSERT_EQ(desk.code(), 200);
    ASSERT_EQ(publish(token, QStringLiteral("ab"), QStringLiteral("cd")).code(), 200);
    const QString lamp = QString::fromUtf8("Über Lamp");

    expectFound({
        {QString::fromUtf8("üBER"), {lamp}},
        {QStringLiteral("lAmP"), {lamp}},
        {QString::fromUtf8("😀"), {lamp}},
        {QString::fromUtf8("😀 r"), {lamp}},
        {QStringLiteral("100%"), {lamp}},
        {QStringLiteral("%"), {lamp}},
        {QStringLiteral("_"), {lamp}},
        {QStringLiteral("f_t"), {lamp}},
        {QStringLiteral("o"), {QStringLiteral("Desk"), lamp}},
        {QStringLiteral("e"), {QStringLiteral("Desk"), lamp}},
        {QStringLiteral("ab"), {QStringLiteral("ab")}},
        // Title and description are two texts: nothing spans them.
        {QStringLiteral("bc"), {}},
        {QStringLiteral("abc"), {}},
        {QStringLiteral("\"quoted\""), {QStringLiteral("Desk")}},
        {QStringLiteral("\""), {QStringLiteral("Desk")}},
        {QStringLiteral("k\\s"), {QStringLiteral("Desk")}},
        {QStringLiteral("\\"), {QStringLiteral("Desk")}},
        {QStringLiteral("z"), {}},
        {QStringLiteral("zzz"), {}},
        {QString(), {QStringLiteral("Desk"), QStringLiteral("ab"), lamp}},
    });

    // The store's own update: the old texts are forgotten, the new ones found.
    const QString deskUuid = desk.data().toObject().value(QStringLiteral("programUuid")).toString();
    ASSERT_EQ(publish(token, QStringLiteral("Chair"), QStringLiteral("plain"), deskUuid).code(), 200);
    expectFound({
        {QStringLiteral("desk"), {}},
        {QStringLiteral("quoted"), {}},
        {QStringLiteral("\""), {}},
        {QStringLiteral("chair"), {QStringLiteral("Chair")}},
        {QStringLiteral("ch"), {QStringLiteral("Chair")}},
        {QStringLiteral("o"), {lamp}},
    });

    // An operator's changes with another program are followed too.
    runOnDatabase({QStringLiteral("UPDATE programs SET title = 'Table', title_folded = 'table' WHERE title = 'Chair'"),
                   QStringLiteral("DELETE FROM programs WHERE title = 'ab'")});
    expectFound({
        {QStringLiteral("chair"), {}},
        {QStringLiteral("table"), {QStringLiteral("Table")}},
        {QStringLiteral("cd"), {}},
    });
}

// An entry's texts changed by another program (its title and description,
// with or without their folded forms) are found by every search soon after,
// the shortest texts included, and still after a restart.
TEST_P(StoreSearchTest, TextsAnotherProgramWritesAreFoundByEverySearch)
{
    const QByteArray token = signedInUser(QStringLiteral("ada@example.org"));
    ASSERT_EQ(publish(token, QStringLiteral("Chair"), QStringLiteral("plain")).code(), 200);
    runOnDatabase({QStringLiteral("UPDATE programs SET title = 'Table tennis', title_folded = 'table tennis'"
                                  " WHERE title = 'Chair'"),
                   QString::fromUtf8("INSERT INTO programs (program_uuid, owner, title, description, icon, download_key,"
                                     " title_folded, description_folded, created_at, updated_at)"
                                     " VALUES ('u2', 'o', 'Ping', 'Über', '', 'k2', '', '', 1, 1)")});
    const QString table = QStringLiteral("Table tennis");
    const QString ping = QStringLiteral("Ping");
    // Judged by what the store answers, however long the machine takes to get there.
    const QDeadlineTimer deadline(std::chrono::minutes(2));
    while (found(QStringLiteral("nn")).isEmpty() || found(QString::fromUtf8("üb")).isEmpty()) {
        ASSERT_FALSE(deadline.hasExpired()) << "the changed texts were never found by a short search";
        QThread::msleep(50);
    }
    const std::vector<std::pair<QString, QStringList>> cases{
        {QStringLiteral("ta"), {table}},
        {QStringLiteral("nn"), {table}},
        {QStringLiteral("t"), {table}},
        {QStringLiteral("tennis"), {table}},
        {QStringLiteral("chair"), {}},
        {QStringLiteral("in"), {ping, table}},
        {QStringLiteral("PING"), {ping}},
        {QString::fromUtf8("ü"), {ping}},
        {QString::fromUtf8("über"), {ping}},
    };
    expectFound(cases);
    m_store.reset();
    startStore();
    expectFound(cases);
    EXPECT_EQ(valueOnDatabase(QStringLiteral("SELECT COUNT(*) FROM search_texts_changed")).toInt(), 0);
}

// A store made before the search indexes gets them on start, filled for the
// entries it holds, and finds those entries by every length of text.
TEST_P(StoreSearchTest, AnOlderDatabaseIsIndexedForSearchOnStart)
{
    const QByteArray token = signedInUser(QStringLiteral("ada@example.org"));
    ASSERT_EQ(publish(token, QStringLiteral("Kept lamp"), QStringLiteral("older")).code(), 200);
    m_store.reset();
    // Back to the schema of the store before, with an entry it wrote itself.
    const bool sqlite = GetParam() == StoreEngine::sqlite;
    runOnDatabase(sqlite ? QStringList{"DROP TRIGGER programs_texts_inserted", "DROP TRIGGER programs_texts_changed",
                                       "DROP TABLE search_texts_changed", "DROP TRIGGER programs_searched_insert", "DROP TRIGGER programs_searched_update",
                                       "DROP TRIGGER programs_searched_delete", "DROP TABLE programs_search",
                                       "DROP TABLE program_grams", "DROP INDEX programs_search_id",
                                       "ALTER TABLE programs DROP COLUMN search_id",
                                       "ALTER TABLE programs DROP COLUMN search_grams", "UPDATE schema_version SET version = 2"}
                         : QStringList{"DROP TRIGGER programs_texts_changed ON programs",
                                       "DROP TABLE search_texts_changed", "DROP INDEX programs_title_trigrams", "DROP INDEX programs_description_trigrams",
                                       "DROP INDEX programs_grams", "ALTER TABLE programs DROP COLUMN search_grams",
                                       "UPDATE schema_version SET version = 2"});
    runOnDatabase({"INSERT INTO programs (program_uuid, owner, title, description, icon, download_key, title_folded,"
                   " description_folded, created_at, updated_at)"
                   " VALUES ('u2', 'o', 'Written', 'by hand', '', 'k2', 'written', 'by hand', 1, 1)"});
    startStore();

    EXPECT_EQ(valueOnDatabase(QStringLiteral("SELECT MAX(version) FROM schema_version")).toInt(),
              StoreDatabase::schemaVersion);
    // The entries it held are indexed: both by trigram, "Written" by its gram "y" (hex 79).
    const QString indexed = sqlite ? QStringLiteral("SELECT (SELECT COUNT(*) FROM programs_search"
                                                    "  WHERE programs_search MATCH '\"lder\" OR \"hand\"')"
                                                    " + (SELECT COUNT(*) FROM program_grams WHERE program_grams MATCH '79')")
                                   : QStringLiteral("SELECT (SELECT COUNT(*) FROM pg_indexes WHERE tablename = 'programs'"
                                                    "  AND indexdef LIKE '%gin_trgm_ops%')"
                                                    " + (SELECT COUNT(*) FROM programs WHERE search_grams @> ARRAY['y'])");
    EXPECT_EQ(valueOnDatabase(indexed).toInt(), 3);
    // PostgreSQL plans its searches with statistics of the grams at once, not once autovacuum gets to them.
    if (!sqlite) {
        EXPECT_EQ(valueOnDatabase(QStringLiteral("SELECT COUNT(*) FROM pg_stats WHERE tablename = 'programs'"
                                                 " AND attname = 'search_grams'"))
                      .toInt(),
                  1);
    }
    expectFound({
        {QStringLiteral("lamp"), {QStringLiteral("Kept lamp")}},
        {QStringLiteral("y h"), {QStringLiteral("Written")}},
        {QStringLiteral("ld"), {QStringLiteral("Kept lamp")}},
        {QStringLiteral("y"), {QStringLiteral("Written")}},
    });
    // And keeps them in step from then on.
    ASSERT_EQ(publish(token, QStringLiteral("New lamp"), QStringLiteral("young")).code(), 200);
    expectFound({
        {QStringLiteral("lamp"), {QStringLiteral("Kept lamp"), QStringLiteral("New lamp")}},
        {QStringLiteral("y"), {QStringLiteral("New lamp"), QStringLiteral("Written")}},
    });
}

// A search's text is bounded in characters (not UTF-16 units), with a clear refusal past it.
TEST_P(StoreSearchTest, ASearchTextLongerThanTheBoundIsRefused)
{
    const QString longest = QString::fromUtf8("😀").repeated(200);
    EXPECT_EQ(found(longest), QStringList());
    QUrlQuery query;
    query.addQueryItem(QStringLiteral("searchText"), longest + QLatin1Char('x'));
    const HttpReply reply = get(QStringLiteral("/rest/program?") + query.toString(QUrl::FullyEncoded));
    EXPECT_EQ(reply.status, 400);
    EXPECT_EQ(reply.errorMessage(), QStringLiteral("searchText is longer than 200 characters"));
}

// A search that runs out of its budget says so beside the rows it found,
// rather than answer as if nothing were there.
TEST_P(StoreSearchTest, ASearchCutByItsBudgetSaysSo)
{
    // Every entry holds the only trigram of "aaaa", and none holds the text.
    runOnDatabase({QStringLiteral("WITH RECURSIVE s(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM s WHERE i < %1)"
                                  " INSERT INTO programs (program_uuid, owner, title, description, icon, download_key,"
                                  " title_folded, description_folded, created_at, updated_at)"
                                  " SELECT 'u' || i, 'o', 'Lamp ' || i, 'aaa', '', 'k' || i, 'lamp ' || i, 'aaa', i, i FROM s")
                       .arg(SearchBudget{}.walked + SearchBudget{}.candidates)});
    QUrlQuery query;
    query.addQueryItem(QStringLiteral("searchText"), QStringLiteral("aaaa"));
    const HttpReply cut = get(QStringLiteral("/rest/program?") + query.toString(QUrl::FullyEncoded));
    ASSERT_EQ(cut.code(), 200) << cut.body.toStdString();
    EXPECT_EQ(cut.json.value(QStringLiteral("searchCut")), QJsonValue(true)) << cut.body.toStdString();
    EXPECT_EQ(cut.data().toArray().size(), 0);

    query.clear();
    query.addQueryItem(QStringLiteral("searchText"), QStringLiteral("lamp 19"));
    const HttpReply whole = get(QStringLiteral("/rest/program?") + query.toString(QUrl::FullyEncoded));
    ASSERT_EQ(whole.code(), 200) << whole.body.toStdString();
    EXPECT_FALSE(whole.json.contains(QStringLiteral("searchCut")));
    EXPECT_EQ(whole.data().toArray().size(), 40);
}

// The store's reads on a SQLite file of their own.
class StoreSearchReadTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(folder.isValid());
        database.prepareSchema();
    }

    QTemporaryDir folder;
    StoreDatabase database{DatabaseSettings::sqlite(folder.path())};
    StoreRepository repository{database};
};

// A read for a caller that has gone stops at once, with nothing read, rather
// than run on to its end; one for a caller still there reads on.
TEST_F(StoreSearchReadTest, AReadStopsOnceItsCallerHasGone)
{
    for (int i = 0; i < 50; ++i)
        repository.insertProgram(StoredProgram{QStringLiteral("uuid-%1").arg(i), QStringLiteral("owner"),
                                               QStringLiteral("lamp %1").arg(i), QStringLiteral("a lamp"), QString(),
                                               QStringLiteral("key-%1").arg(i), i, i});
    for (const auto& text : {std::optional<QString>(), std::optional<QString>(QStringLiteral("lamp")),
                             std::optional<QString>(QStringLiteral("a"))}) {
        ListingQuery query;
        query.searchText = text;
        const auto rowsFor = [&](const CallerPresence& caller) {
            const ReadsForCaller forCaller(caller);
            int rows = 0;
            repository.programs(query, [&](const ProgramRow&) { return ++rows > 0; });
            return rows;
        };
        const CallerPresence there;
        EXPECT_EQ(rowsFor(there), 40);
        const CallerPresence gone;
        gone.markGone();
        EXPECT_THROW(rowsFor(gone), StoreError) << text.value_or(QStringLiteral("(listing)")).toStdString();
        // The thread's next read, for someone else, is not stopped.
        EXPECT_EQ(rowsFor(there), 40);
    }
}

// Texts that many entries contain and texts that few do both give the newest
// entries that contain them, page by page, in the listing's order (by
// creation, not by when an entry was written or last changed).
TEST_F(StoreSearchReadTest, CommonAndRareTextsFindTheNewestEntriesInListingOrder)
{
    // Enough entries that a common text has thousands of candidates; written
    // out of creation order, a few rare ones among the oldest and the newest.
    constexpr int entries = 6000;
    std::vector<StoredProgram> programs;
    for (int n = 0; n < entries; ++n) {
        const int i = int((qint64(n) * 3797) % entries);
        const bool rare = i % 1000 == 7 || i == entries - 2;
        programs.push_back(StoredProgram{
            QStringLiteral("uuid-%1").arg(i % 3, 4, 10, QLatin1Char('0')) + QStringLiteral("-%1").arg(i),
            QStringLiteral("owner"),
            i % 4 == 3 ? QStringLiteral("Plain %1").arg(i) : QStringLiteral("Lamp %1").arg(i),
            rare ? QStringLiteral("a heron_wing lamp") : QStringLiteral("entry number %1").arg(i), QString(),
            QStringLiteral("key-%1").arg(i),
            // Three entries to a millisecond: the uuid orders them.
            i / 3, i});
    }
    database.run(QStringLiteral("BEGIN"));
    for (const StoredProgram& p : programs)
        repository.insertProgram(p);
    database.run(QStringLiteral("COMMIT"));
    // An entry changed later keeps its place.
    programs[10].description = QStringLiteral("now a heron_wing too");
    programs[10].updatedAt = entries + 1;
    repository.updateProgram(programs[10]);

    std::sort(programs.begin(), programs.end(), [](const StoredProgram& a, const StoredProgram& b) {
        return std::pair(a.createdAt, a.programUuid) > std::pair(b.createdAt, b.programUuid);
    });
    const auto expected = [&](const QString& text, int start) {
        QStringList uuids;
        for (const StoredProgram& p : programs)
            if (p.title.toLower().contains(text) || p.description.toLower().contains(text))
                uuids << p.programUuid;
        return uuids.mid(start, 40);
    };
    const struct {
        QString text;
        int start;
    } cases[] = {
        {QStringLiteral("lamp"), 0},       {QStringLiteral("lamp"), 40},  {QStringLiteral("LAMP 5"), 0},
        {QStringLiteral("l"), 0},          {QStringLiteral("m"), 4000},   {QStringLiteral("heron_wing"), 0},
        {QStringLiteral("heron_wing"), 3}, {QStringLiteral("n_"), 0},     {QStringLiteral("zz"), 0},
        {QStringLiteral("number 59"), 0},
    };
    for (const auto& c : cases) {
        ListingQuery query;
        query.searchText = c.text;
        query.start = c.start;
        QStringList found;
        repository.programs(query, [&](const ProgramRow& row) {
            found << QString::fromUtf8(row.programUuid);
            return true;
        });
        EXPECT_EQ(found, expected(c.text.toLower(), c.start)) << c.text.toStdString() << " from " << c.start;
    }
}

// A database of a test's own for the store's reads, on either engine, with
// what the tests of its reads look at.
class OwnDatabase {
protected:
    void open(StoreEngine engine)
    {
        if (engine == StoreEngine::sqlite) {
            ASSERT_TRUE(folder.isValid());
            database = std::make_unique<StoreDatabase>(DatabaseSettings::sqlite(folder.path()));
        } else {
            PostgresCluster& cluster = PostgresCluster::shared();
            ASSERT_TRUE(cluster.isRunning()) << cluster.error().toStdString();
            const QString url = cluster.createDatabase();
            ASSERT_FALSE(url.isEmpty()) << cluster.error().toStdString();
            database = std::make_unique<StoreDatabase>(DatabaseSettings::fromUrl(url));
        }
        database->prepareSchema();
    }

    void close()
    {
        if (database)
            database->closeConnections();
    }

    QVariant value(const QString& sql)
    {
        QSqlQuery query = database->run(sql);
        return query.next() ? query.value(0) : QVariant();
    }

    // PostgreSQL, through a connection of its own: the store's prepare every statement.
    void onOwnConnection(const QStringList& statements)
    {
        {
            const DatabaseSettings& settings = database->settings();
            QSqlDatabase db = QSqlDatabase::addDatabase(QStringLiteral("QPSQL"), QStringLiteral("own"));
            db.setHostName(settings.host);
            db.setPort(settings.port);
            db.setUserName(settings.user);
            db.setDatabaseName(settings.name);
            ASSERT_TRUE(db.open()) << db.lastError().text().toStdString();
            for (const QString& statement : statements) {
                QSqlQuery query(db);
                EXPECT_TRUE(query.exec(statement)) << query.lastError().text().toStdString();
            }
        }
        QSqlDatabase::removeDatabase(QStringLiteral("own"));
    }

    // PostgreSQL: rows of programs read so far, through any index or none.
    qint64 rowsRead()
    {
        database->run(QStringLiteral("SELECT pg_stat_force_next_flush()"));
        return value(QStringLiteral("SELECT seq_tup_read + COALESCE(idx_tup_fetch, 0) FROM pg_stat_user_tables"
                                    " WHERE relname = 'programs'"))
            .toLongLong();
    }

    QTemporaryDir folder;
    std::unique_ptr<StoreDatabase> database;
};

// The store's reads on a PostgreSQL database of their own.
class StoreSearchPostgresTest : public ::testing::Test, protected OwnDatabase {
protected:
    void SetUp() override { open(StoreEngine::postgresql); }
    void TearDown() override { close(); }
};

// A text that one of the entries the planner sampled contains is looked up
// through the trigram indexes, not by walking every entry in listing order
// as if a hundredth of the store contained it.
TEST_F(StoreSearchPostgresTest, ATextOfASampledEntryIsReadThroughTheIndex)
{
    constexpr int entries = 20000;
    database->run(QStringLiteral("INSERT INTO programs (program_uuid, owner, title, description, icon, download_key,"
                                 " title_folded, description_folded, created_at, updated_at)"
                                 " SELECT 'uuid-' || i, 'owner', 'Lamp ' || i, 'a lamp', '', 'key-' || i, 'lamp ' || i,"
                                 " 'a lamp', i, i FROM generate_series(1, ?) i"),
                  {entries});
    onOwnConnection({QStringLiteral("ANALYZE programs")});
    const QString text = value(QStringLiteral("SELECT (histogram_bounds::TEXT::TEXT[])[50] FROM pg_stats"
                                              " WHERE tablename = 'programs' AND attname = 'title_folded'"))
                             .toString();
    ASSERT_TRUE(text.startsWith(QStringLiteral("lamp "))) << text.toStdString();

    const qint64 before = rowsRead();
    ListingQuery query;
    query.searchText = text;
    QStringList found;
    StoreRepository(*database).programs(query, [&](const ProgramRow& row) {
        found << QString::fromUtf8(row.title).toLower();
        return true;
    });
    const qint64 read = rowsRead() - before;
    ASSERT_FALSE(found.isEmpty());
    EXPECT_TRUE(found.contains(text)) << found.join(QLatin1Char(',')).toStdString();
    // A walk of the newest few hundred entries (as many as the index would
    // read for a common text; their sizes, then their texts) comes first,
    // then the index.
    EXPECT_LT(read, entries / 20) << "read " << read << " entries to find " << found.size();
}

// A text whose pieces go together in a third of the entries, and which no
// entry holds, is looked for among the newest entries and cut: the trigram
// indexes, which would hand over every entry of their lists whatever the
// statement's limit, are not read at all. A rare text is read through them.
TEST_F(StoreSearchPostgresTest, ATextWhosePiecesGoTogetherInManyEntriesIsNeverLookedUpInTheIndex)
{
    constexpr int entries = 3000;
    database->run(QStringLiteral("INSERT INTO programs (program_uuid, owner, title, description, icon, download_key,"
                                 " title_folded, description_folded, created_at, updated_at)"
                                 " SELECT 'uuid-' || i, 'owner', 'Lamp ' || i, d, '', 'key-' || i, 'lamp ' || i,"
                                 " lower(d), i, i FROM (SELECT i, CASE WHEN i % 3 = 0 THEN 'A lamp. Zebra quokka.'"
                                 " ELSE 'A lamp.' END AS d FROM generate_series(1, ?) i) s"),
                  {entries});
    onOwnConnection({QStringLiteral("ANALYZE programs")});
    const auto indexPagesRead = [&] {
        database->run(QStringLiteral("SELECT pg_stat_force_next_flush()"));
        return value(QStringLiteral("SELECT COALESCE(SUM(idx_blks_read + idx_blks_hit), 0) FROM pg_statio_user_indexes"
                                    " WHERE indexrelname IN ('programs_title_trigrams', 'programs_description_trigrams')"))
            .toLongLong();
    };
    // Budgets a tenth of the defaults, for a store a three-hundredth of a large one.
    SearchBudget budget;
    budget.candidates = 500;
    budget.walked = 1000;
    StoreRepository repository(*database, budget);
    const auto search = [&](const QString& text, QStringList& found) {
        ListingQuery query;
        query.searchText = text;
        return repository.programs(query, [&](const ProgramRow& row) {
            found << QString::fromUtf8(row.title);
            return true;
        });
    };

    qint64 before = indexPagesRead();
    QStringList found;
    EXPECT_EQ(search(QStringLiteral("quokka zebra"), found), ListingCoverage::cut);
    EXPECT_EQ(found, QStringList());
    EXPECT_EQ(indexPagesRead() - before, 0);

    before = indexPagesRead();
    EXPECT_EQ(search(QStringLiteral("lamp 1234"), found), ListingCoverage::whole);
    EXPECT_EQ(found, QStringList{QStringLiteral("Lamp 1234")});
    EXPECT_GT(indexPagesRead() - before, 0);
}

// The store's reads on a database of their own, on either engine.
class StoreSearchBudgetTest : public ::testing::TestWithParam<StoreEngine>, protected OwnDatabase {
protected:
    void SetUp() override { open(GetParam()); }
    void TearDown() override { close(); }

    // Entry i (created at i): "Lamp i", described by "heron aaa ... wing i"
    // for the oldest, "aaa ... lamp i" for the others. A tenth of the default
    // budget, on a store ten times its walk, as the defaults on 60,000 entries.
    static constexpr int entries = 6000;
    static constexpr int herons = 500;
    static SearchBudget budget()
    {
        SearchBudget budget;
        budget.candidates = 1000;
        budget.walked = 1000;
        return budget;
    }
    static QString description(int i)
    {
        return i < herons ? QStringLiteral("heron aaa ... wing %1").arg(i) : QStringLiteral("aaa ... lamp %1").arg(i);
    }

    void seed()
    {
        if (GetParam() == StoreEngine::sqlite) {
            StoreRepository repository(*database);
            database->run(QStringLiteral("BEGIN"));
            for (int i = 0; i < entries; ++i)
                repository.insertProgram(StoredProgram{QStringLiteral("uuid-%1").arg(i, 6, 10, QLatin1Char('0')),
                                                       QStringLiteral("owner"), QStringLiteral("Lamp %1").arg(i),
                                                       description(i), QString(), QStringLiteral("key-%1").arg(i), i, i});
            database->run(QStringLiteral("COMMIT"));
            return;
        }
        // As the store writes them, by the server: the grams of the folded texts.
        onOwnConnection({QStringLiteral(
                             "INSERT INTO programs (program_uuid, owner, title, description, icon, download_key,"
                             " title_folded, description_folded, search_grams, created_at, updated_at)"
                             " SELECT 'uuid-' || lpad(i::text, 6, '0'), 'owner', title, description, '', 'key-' || i,"
                             "  lower(title), lower(description),"
                             "  ARRAY(SELECT DISTINCT substr(t, k, n) FROM unnest(ARRAY[lower(title), lower(description)]) t,"
                             "   generate_series(1, length(t)) k, generate_series(1, 2) n WHERE k + n - 1 <= length(t)), i, i"
                             " FROM (SELECT i, 'Lamp ' || i AS title, CASE WHEN i < %1 THEN 'heron aaa ... wing ' || i"
                             "  ELSE 'aaa ... lamp ' || i END AS description FROM generate_series(0, %2) i) s")
                             .arg(herons)
                             .arg(entries - 1),
                         QStringLiteral("ANALYZE programs")});
    }
};

// Texts whose every index piece is in nearly every entry are looked for
// within the budget: found at once among the newest entries, through the
// index while their candidates are few enough, and otherwise cut, saying so,
// after reading a bounded part of the store, never every entry.
TEST_P(StoreSearchBudgetTest, EverySearchReadsWithinItsBudgetAndSaysWhenItWasCut)
{
    seed();
    const auto expected = [](const QString& text, int start) {
        QStringList uuids;
        for (int i = entries - 1; i >= 0; --i)
            if (QStringLiteral("lamp %1").arg(i).contains(text) || description(i).contains(text))
                uuids << QStringLiteral("uuid-%1").arg(i, 6, 10, QLatin1Char('0'));
        return uuids.mid(start, 40);
    };
    const struct {
        QString text;
        int start;
        ListingCoverage coverage;
    } cases[] = {
        // Found nowhere; "aaa" and "..." (no trigram for pg_trgm) in every entry.
        {QStringLiteral("aaaa"), 0, ListingCoverage::cut},
        {QStringLiteral("...."), 0, ListingCoverage::cut},
        {QStringLiteral("aaa ...."), 0, ListingCoverage::cut},
        // In every entry: the newest, walked.
        {QStringLiteral("aaa ..."), 0, ListingCoverage::whole},
        {QStringLiteral("a"), 0, ListingCoverage::whole},
        // Only among the oldest, past the walk: the rest of the page through the index.
        {QStringLiteral("heron"), 0, ListingCoverage::whole},
        {QStringLiteral("heron aaa ..."), 20, ListingCoverage::whole},
        {QStringLiteral("heron"), herons - 10, ListingCoverage::whole},
        // Rare.
        {QStringLiteral("lamp 599"), 0, ListingCoverage::whole},
        {QStringLiteral("wing 17"), 0, ListingCoverage::whole},
    };
    for (const auto& c : cases) {
        ListingQuery query;
        query.searchText = c.text;
        query.start = c.start;
        const qint64 before = GetParam() == StoreEngine::postgresql ? rowsRead() : 0;
        QStringList found;
        const ListingCoverage coverage = StoreRepository(*database, budget()).programs(query, [&](const ProgramRow& row) {
            found << QString::fromUtf8(row.programUuid);
            return true;
        });
        EXPECT_EQ(coverage, c.coverage) << c.text.toStdString();
        if (c.coverage == ListingCoverage::whole)
            EXPECT_EQ(found, expected(c.text, c.start)) << c.text.toStdString() << " from " << c.start;
        else
            EXPECT_EQ(found, QStringList()) << c.text.toStdString();
        if (GetParam() == StoreEngine::postgresql) {
            // The probes, the walk and the sizes of what it walked at most.
            const qint64 read = rowsRead() - before;
            EXPECT_LT(read, 2 * budget().walked + 2 * budget().candidates + 400) << c.text.toStdString();
        }
    }
}

// A search whose page is read in parts (the newest entries walked, then the
// index from where the walk ended), with an entry published between them.
class StoreSearchSnapshotTest : public ::testing::TestWithParam<StoreEngine>, protected OwnDatabase {
protected:
    void SetUp() override { open(GetParam()); }
    void TearDown() override
    {
        if (writer)
            writer->closeConnections();
        close();
    }
    // Entry i, "Lamp i" created at i, described by `description(i)`.
    void seed(StoreRepository& repository, int entries, const std::function<QString(int)>& description)
    {
        if (GetParam() == StoreEngine::sqlite)
            database->run(QStringLiteral("BEGIN"));
        for (int i = 0; i < entries; ++i)
            repository.insertProgram(StoredProgram{QStringLiteral("uuid-%1").arg(i, 4, 10, QLatin1Char('0')),
                                                   QStringLiteral("owner"), QStringLiteral("Lamp %1").arg(i),
                                                   description(i), QString(), QStringLiteral("key-%1").arg(i), i, i});
        if (GetParam() == StoreEngine::sqlite)
            database->run(QStringLiteral("COMMIT"));
    }

    std::unique_ptr<StoreDatabase> writer;
};

// The page holds the first matches of one state of the store, the new entry
// among them or not: never a walk's rows again, nor a rightful row skipped.
TEST_P(StoreSearchSnapshotTest, AnEntryPublishedBetweenThePartsOfAPageNeitherRepeatsNorSkipsRows)
{
    // A walk of the newest 100 entries finds 5 herons: the page's other 35
    // come through the index, among 120 older ones.
    constexpr int entries = 300;
    const auto heron = [](int i) { return i >= entries - 25 ? i % 5 == 0 : i < 120; };
    SearchBudget budget;
    budget.walked = 100;
    StoreRepository repository(*database, budget);
    seed(repository, entries,
         [&](int i) { return heron(i) ? QStringLiteral("a grey heron") : QStringLiteral("a lamp"); });

    QStringList before;
    for (int i = entries - 1; i >= 0 && before.size() < 40; --i)
        if (heron(i))
            before << QStringLiteral("uuid-%1").arg(i, 4, 10, QLatin1Char('0'));
    const QStringList after = (QStringList{QStringLiteral("uuid-new")} + before).mid(0, 40);

    // Published by another connection while the walk gives its first row.
    writer = std::make_unique<StoreDatabase>(database->settings());
    StoreRepository other(*writer);
    ListingQuery query;
    query.searchText = QStringLiteral("heron");
    QStringList found;
    const ListingCoverage coverage = repository.programs(query, [&](const ProgramRow& row) {
        if (found.isEmpty())
            other.insertProgram(StoredProgram{QStringLiteral("uuid-new"), QStringLiteral("owner"),
                                              QStringLiteral("New"), QStringLiteral("a heron"), QString(),
                                              QStringLiteral("key-new"), entries, entries});
        found << QString::fromUtf8(row.programUuid);
        return true;
    });
    EXPECT_EQ(coverage, ListingCoverage::whole);
    EXPECT_TRUE(found == before || found == after) << found.join(QLatin1Char(',')).toStdString();
    EXPECT_EQ(QSet<QString>(found.begin(), found.end()).size(), found.size());
}

// Entries that hold every piece of a long text but not the text cost a
// search as much as their texts are long: it compares only what its work
// pays for, the newest first, and says it was cut; as many short entries
// are read whole.
TEST_P(StoreSearchSnapshotTest, ASearchComparesOnlyTheCharactersItsWorkPaysFor)
{
    const QString text = QStringLiteral("quiet heron wing");
    // Both halves of the text, never the whole: every trigram of it.
    const QString near = QStringLiteral("quiet heron winX Xuiet heron wing ");
    // The 50 oldest hold 2,000 characters of near misses, five of them the
    // text too; 150 newer ones are short.
    constexpr int entries = 200;
    constexpr int traps = 50;
    const auto description = [&](int i) {
        const QString tail = i >= traps - 5 && i < traps ? text : QString();
        return i < traps ? near.repeated(2000 / near.size()) + tail : QStringLiteral("a lamp %1").arg(i);
    };
    // About ten of the long entries' worth of comparisons.
    SearchBudget budget;
    budget.work = 10 * 2000 * text.size();
    StoreRepository repository(*database, budget);
    seed(repository, entries, description);

    const auto search = [&](const QString& searched, QStringList& found) {
        ListingQuery query;
        query.searchText = searched;
        found.clear();
        return repository.programs(query, [&](const ProgramRow& row) {
            found << QString::fromUtf8(row.programUuid);
            return true;
        });
    };
    QStringList found;
    // The five that hold the text are the newest of the long ones: within the work.
    EXPECT_EQ(search(text, found), ListingCoverage::cut);
    EXPECT_EQ(found, (QStringList{"uuid-0049", "uuid-0048", "uuid-0047", "uuid-0046", "uuid-0045"}));
    // As many candidates with short texts: read whole.
    EXPECT_EQ(search(QStringLiteral("lamp 1"), found), ListingCoverage::whole);
    EXPECT_EQ(found.size(), 40);
    // Found nowhere, in the newest entries walked past: the short ones cost little.
    EXPECT_EQ(search(QStringLiteral("a lamp"), found), ListingCoverage::whole);
    EXPECT_EQ(found.size(), 40);
}

INSTANTIATE_TEST_SUITE_P(Engines, StoreSearchSnapshotTest,
                         ::testing::Values(StoreEngine::sqlite, StoreEngine::postgresql), engineName);

INSTANTIATE_TEST_SUITE_P(Engines, StoreSearchBudgetTest,
                         ::testing::Values(StoreEngine::sqlite, StoreEngine::postgresql), engineName);

INSTANTIATE_TEST_SUITE_P(Engines, StoreSearchTest, ::testing::Values(StoreEngine::sqlite, StoreEngine::postgresql),
                         engineName);

} // namespace
