#include "StoreTestSupport.h"

#include "service/StoreDatabase.h"

#include <QJsonArray>
#include <QJsonDocument>

using namespace quillmarsh;
using namespace quillmarsh::test;

namespace {

class StoreListingTest : public StoreFixture {};

// Listings are written row by row into one buffer, not as a JSON tree: every
// kind of text comes out byte for byte as Qt's JSON writer writes it, on every
// path that builds them (the cached first page, search, one entry, later pages),
// including texts cut to the listing's lengths in the middle of multi-byte text.
TEST_P(StoreListingTest, ListingsAreWrittenAsAJsonTreeWritesThem)
{
    restartWith({"--max-title-length", "1000", "--max-description-length", "1000"});
    const QByteArray token = signedInUser(QStringLiteral("ada@example.org"));
    const QString lone = GetParam() == StoreEngine::sqlite ? QString(QChar(0xdc00)) : QString();
    const QString texts[] = {
        QStringLiteral("plain ascii"),
        QStringLiteral("quote \" backslash \\ slash / tab \t newline \n return \r"),
        QString::fromUtf8("bell \x07 escape \x1b delete \x7f form \f back \b"),
        QString::fromUtf8("é ü ß – “quoted” 中文 한국어 Привет"),
        QString::fromUtf8("emoji 😀🎉 and 𝄞 clef"),
        // At the end: SQLite pairs a surrogate with whatever unit follows it.
        QStringLiteral("lone surrogate ") + lone,
        QString::fromUtf8("😀").repeated(30) + QString::fromUtf8("é").repeated(30),
    };
    for (const QString& text : texts)
        ASSERT_EQ(publish(token, QStringLiteral("find ") + text, QStringLiteral("described ") + text).code(), 200);
    // Texts stored before shorter limits are listed cut to them, inside the multi-byte runs.
    restartWith({"--max-title-length", "40", "--max-description-length", "45"});

    const QString uuid = get(QStringLiteral("/rest/program?limit=1"))
                             .data()
                             .toArray()
                             .at(0)
                             .toObject()
                             .value("programUuid")
                             .toString();
    for (const QString& query : {QStringLiteral("?limit=40&start=0"), QStringLiteral("?limit=40&start=0"),
                                 QStringLiteral("?limit=40&start=0&searchText=find"),
                                 QStringLiteral("?limit=3&start=2"), QStringLiteral("?programUuid=") + uuid}) {
        const HttpReply reply = get(QStringLiteral("/rest/program") + query);
        ASSERT_EQ(reply.code(), 200) << query.toStdString();
        EXPECT_EQ(reply.body, QJsonDocument::fromJson(reply.body).toJson(QJsonDocument::Compact)) << query.toStdString();
        EXPECT_FALSE(reply.data().toArray().isEmpty()) << query.toStdString();
    }

    const QJsonArray rows = get(QStringLiteral("/rest/program?limit=40&start=0&searchText=find")).data().toArray();
    ASSERT_EQ(rows.size(), std::size(texts));
    QStringList titles;
    for (const QJsonValue& row : rows)
        titles.prepend(row.toObject().value("programTitle").toString());
    for (std::size_t i = 0; i < std::size(texts); ++i) {
        QString expected = QStringLiteral("find ") + texts[i];
        // SQLite reads a lone surrogate it was given as U+FFFD, as it always has.
        if (!lone.isEmpty())
            expected.replace(lone, QString(QChar(QChar::ReplacementCharacter)));
        // Cut after 40 characters, a character being a code point (a pair of surrogates is one).
        QString cut;
        int characters = 0;
        for (qsizetype k = 0; k < expected.size() && characters < 40; ++k, ++characters) {
            cut += expected.at(k);
            if (expected.at(k).isHighSurrogate() && k + 1 < expected.size() && expected.at(k + 1).isLowSurrogate())
                cut += expected.at(++k);
        }
        EXPECT_EQ(titles.at(qsizetype(i)), cut) << i;
    }
}

// Kept first pages and searches follow every committed change to the
// database, also one an operator makes with another program while the store
// runs (as one would to take abusive entries down), not only the store's own.
TEST_P(StoreListingTest, KeptPagesFollowChangesMadeOutsideTheStore)
{
    const QByteArray token = signedInUser(QStringLiteral("ada@example.org"));
    for (int i = 1; i <= 3; ++i)
        ASSERT_EQ(publish(token, QStringLiteral("Lamp %1").arg(i), QStringLiteral("light")).code(), 200);
    const auto titles = [&](const QString& query) {
        const HttpReply reply = get(QStringLiteral("/rest/program?limit=40&start=0") + query, token);
        EXPECT_EQ(reply.code(), 200) << reply.body.toStdString();
        QStringList titles;
        for (const QJsonValue& row : reply.data().toArray())
            titles << row.toObject().value("programTitle").toString();
        return titles;
    };
    const QString search = QStringLiteral("&searchText=lamp");

    const struct {
        const char* sql;
        QStringList firstPage;
        QStringList found;
    } changes[] = {
        {nullptr, {"Lamp 3", "Lamp 2", "Lamp 1"}, {"Lamp 3", "Lamp 2", "Lamp 1"}},
        {"UPDATE programs SET title = 'Desk', title_folded = 'desk' WHERE title = 'Lamp 2'",
         {"Lamp 3", "Desk", "Lamp 1"},
         {"Lamp 3", "Lamp 1"}},
        {"DELETE FROM programs WHERE title = 'Lamp 3'", {"Desk", "Lamp 1"}, {"Lamp 1"}},
        {"DELETE FROM programs", {}, {}},
    };
    for (const auto& change : changes) {
        if (change.sql) {
            // Another connection, in another process than the store's.
            StoreDatabase outside(GetParam() == StoreEngine::sqlite ? DatabaseSettings::sqlite(m_options.dataDirectory)
                                                                    : DatabaseSettings::fromUrl(m_options.databaseUrl));
            outside.run(QString::fromLatin1(change.sql));
        }
        // Twice: built, then kept.
        for (int twice = 0; twice < 2; ++twice) {
            EXPECT_EQ(titles({}), change.firstPage) << (change.sql ? change.sql : "before");
            EXPECT_EQ(titles(search), change.found) << (change.sql ? change.sql : "before");
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Engines, StoreListingTest, ::testing::Values(StoreEngine::sqlite, StoreEngine::postgresql),
                         engineName);

} // namespace
