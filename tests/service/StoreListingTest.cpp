#include "StoreTestSupport.h"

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

INSTANTIATE_TEST_SUITE_P(Engines, StoreListingTest, ::testing::Values(StoreEngine::sqlite, StoreEngine::postgresql),
                         engineName);

} // namespace
