/*
 * Collects every one- and two-code-point substring of the folded texts, then encodes them for the
 * database engine: for SQLite a space-separated list of hex tokens, for PostgreSQL a text-array
 * literal bound through a cast. gramLookUp() encodes one gram the same way, so a look-up matches
 * the stored form.
 */
#include "service/SearchGrams.h"

#include "service/StoreDatabase.h"

namespace quillmarsh {

QSet<QString> shortGrams(const QStringList& foldedTexts)
{
    QSet<QString> grams;
    for (const QString& text : foldedTexts) {
        const QList<uint> points = text.toUcs4();
        // QList<uint> holds UCS-4 code points, the same size as char32_t.
        const auto* codes = reinterpret_cast<const char32_t*>(points.constData());
        for (qsizetype i = 0; i < points.size(); ++i) {
            grams.insert(QString::fromUcs4(codes + i, 1));
            // Pairs only where a next point exists: "abc" gives a, ab, b, bc and c.
            if (i + 1 < points.size())
                grams.insert(QString::fromUcs4(codes + i, 2));
        }
    }
    return grams;
}

namespace {

QString gramToken(const QString& gram)
{
    QStringList points;
    for (const uint point : gram.toUcs4())
        points << QString::number(point, 16);
    // Each code point in lowercase hex, joined by 'x': "ab" gives "61x62".
    return points.join(QLatin1Char('x'));
}

} // namespace

QString StoreDatabase::searchGrams(const QStringList& foldedTexts) const
{
    const QSet<QString> grams = shortGrams(foldedTexts);
    QStringList items;
    items.reserve(grams.size());
    if (m_settings.engine == DatabaseSettings::Engine::sqlite) {
        for (const QString& gram : grams)
            items << gramToken(gram);
        return items.join(QLatin1Char(' '));
    }
    // A PostgreSQL array literal.
    for (QString gram : grams)
        items << QLatin1Char('"')
                     + gram.replace(QLatin1Char('\\'), QStringLiteral("\\\\")).replace(QLatin1Char('"'), QStringLiteral("\\\""))
                     + QLatin1Char('"');
    return QLatin1Char('{') + items.join(QLatin1Char(',')) + QLatin1Char('}');
}

QString StoreDatabase::gramLookUp(const QString& gram) const
{
    if (m_settings.engine == DatabaseSettings::Engine::sqlite)
        return gramToken(gram);
    return gram;
}

const char* StoreDatabase::gramsMark() const
{
    return m_settings.engine == DatabaseSettings::Engine::sqlite ? "?" : "CAST(? AS TEXT[])";
}

} // namespace quillmarsh
