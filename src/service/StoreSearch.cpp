/*
 * Chooses the pieces of a folded text whose index lists a search probes, and builds the SQL that
 * marks entries whose texts changed while their grams did not. spreadPieces and asciiWordTrigrams
 * each gather distinct pieces in text order and thin them through spread. changedTextStatements
 * returns the table statement first, then the engine's trigger statements.
 */
#include "service/StoreSearch.h"

#include <QList>

namespace quillmarsh {

namespace {

// Keeps the first and last piece and spaces the rest evenly: with 20 pieces, last is 19 and the
// indices i*19/7 give 0, 2, 5, 8, 10, 13, 16, 19.
QStringList spread(const QStringList& pieces)
{
    if (pieces.size() <= SearchBudget::probedLists)
        return pieces;
    QStringList chosen;
    const qsizetype last = pieces.size() - 1;
    for (int i = 0; i < SearchBudget::probedLists; ++i)
        chosen << pieces.at(i * last / (SearchBudget::probedLists - 1));
    return chosen;
}

// Only ASCII letters and digits count; an accented letter or any other code point breaks a run.
bool asciiWordCharacter(char32_t c)
{
    return (c >= U'a' && c <= U'z') || (c >= U'A' && c <= U'Z') || (c >= U'0' && c <= U'9');
}

} // namespace

QStringList spreadPieces(const QString& foldedText, int length)
{
    // Pieces are cut by code point, not by UTF-16 unit, so a piece never splits a surrogate pair.
    const QList<uint> points = foldedText.toUcs4();
    const auto* codes = reinterpret_cast<const char32_t*>(points.constData());
    QStringList pieces;
    // A text shorter than length yields no pieces, and spread returns the empty list unchanged.
    for (qsizetype i = 0; i + length <= points.size(); ++i) {
        const QString piece = QString::fromUcs4(codes + i, length);
        if (!pieces.contains(piece))
            pieces << piece;
    }
    return spread(pieces);
}

QStringList asciiWordTrigrams(const QString& foldedText)
{
    const QList<uint> points = foldedText.toUcs4();
    const auto* codes = reinterpret_cast<const char32_t*>(points.constData());
    QStringList pieces;
    for (qsizetype i = 0; i + 3 <= points.size(); ++i) {
        // All three code points must be word characters: "abcd" gives "abc" and "bcd", while
        // "ab-cd" gives none.
        if (!asciiWordCharacter(codes[i]) || !asciiWordCharacter(codes[i + 1]) || !asciiWordCharacter(codes[i + 2]))
            continue;
        const QString piece = QString::fromUcs4(codes + i, 3);
        if (!pieces.contains(piece))
            pieces << piece;
    }
    return spread(pieces);
}

// On PostgreSQL the result is the table, a trigger function and one trigger; otherwise it is the
// table and two triggers, one for inserts and one for updates.
QStringList changedTextStatements(bool postgresql)
{
    QStringList statements{QStringLiteral(
        "CREATE TABLE search_texts_changed (program_uuid TEXT PRIMARY KEY, changes BIGINT NOT NULL)")};
    const QString mark = QStringLiteral(
        "INSERT INTO search_texts_changed (program_uuid, changes) VALUES (NEW.program_uuid, 1)"
        " ON CONFLICT (program_uuid) DO UPDATE SET changes = search_texts_changed.changes + 1;");
    // The store writes the grams in the statement that writes the texts; a
    // statement that changes the texts and leaves the grams came from
    // elsewhere (or changed nothing they hold, and is looked at once more).
    if (postgresql)
        return statements
               << QStringLiteral(
                      "CREATE OR REPLACE FUNCTION program_texts_changed() RETURNS trigger LANGUAGE plpgsql AS $$BEGIN"
                      " IF TG_OP = 'INSERT' THEN"
                      "  IF NEW.search_grams = '{}' THEN %1 END IF;"
                      " ELSIF NEW.search_grams IS NOT DISTINCT FROM OLD.search_grams"
                      "  AND (NEW.title, NEW.description, NEW.title_folded, NEW.description_folded) IS DISTINCT FROM"
                      "  (OLD.title, OLD.description, OLD.title_folded, OLD.description_folded) THEN %1"
                      " END IF; RETURN NULL; END$$")
                      .arg(mark)
               << QStringLiteral("CREATE TRIGGER programs_texts_changed AFTER INSERT OR UPDATE OF title, description,"
                                 " title_folded, description_folded ON programs"
                                 " FOR EACH ROW EXECUTE FUNCTION program_texts_changed()");
    // SQLite's IS and IS NOT compare NULLs as values, so a text changing to or from NULL still
    // counts as changed.
    return statements
           << QStringLiteral("CREATE TRIGGER programs_texts_inserted AFTER INSERT ON programs"
                             " WHEN NEW.search_grams = '' BEGIN %1 END")
                  .arg(mark)
           << QStringLiteral("CREATE TRIGGER programs_texts_changed AFTER UPDATE OF title, description, title_folded,"
                             " description_folded ON programs WHEN NEW.search_grams IS OLD.search_grams"
                             " AND (NEW.title IS NOT OLD.title OR NEW.description IS NOT OLD.description"
                             " OR NEW.title_folded IS NOT OLD.title_folded"
                             " OR NEW.description_folded IS NOT OLD.description_folded) BEGIN %1 END")
                  .arg(mark);
}

} // namespace quillmarsh
