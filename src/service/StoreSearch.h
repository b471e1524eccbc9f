#pragma once

#include <QString>
#include <QStringList>

namespace quillmarsh {

// What one search reads, counted in index entries, entries and characters
// compared, never timed. A search first counts, in a few of its text's index
// lists, how many entries each offers (up to a bound), and reads the
// candidates of the rarest through the index when they are few; a text every
// list offers too many entries for is looked for by walking the newest
// entries in listing order. Each entry it checks costs the characters of its
// texts times those of the searched text (what LIKE compares at worst). Past
// any bound the search ends: what it answers is the start of the whole answer
// (the newest entries that contain the text), and it says it was cut.
struct SearchBudget {
    // Index lists looked at: pieces of the text spread over it.
    static constexpr int probedLists = 8;
    // Entries read from each of them, and candidates read through the index.
    qint64 candidates = 10000;
    // Entries walked in listing order.
    qint64 walked = 10000;
    // Characters compared, in all: about a third of a second of one core on
    // the slowest texts the store accepts (200 characters against entries
    // of 20,000), whatever the entries hold. On PostgreSQL an entry's
    // characters are counted as its UTF-8 bytes, never fewer.
    qint64 work = 150'000'000;
};

// Whether a listing holds every entry it asks for, or only what a search
// found within its budget.
enum class ListingCoverage { whole, cut };

// The distinct pieces of `length` code points of `foldedText`, in the order
// of the text, at most SearchBudget::probedLists of them spread over it.
QStringList spreadPieces(const QString& foldedText, int length);

// The trigrams PostgreSQL's pg_trgm certainly takes from a LIKE pattern of
// `foldedText`: those within runs of three or more ASCII letters and digits
// (a database of the C locale takes no other character for a letter), at
// most SearchBudget::probedLists spread over the text.
QStringList asciiWordTrigrams(const QString& foldedText);

// The table and triggers through which the database marks the entries whose
// texts a writer other than the store changed (an operator's UPDATE or
// INSERT leaves their folded texts or grams as they were): each mark counts
// the changes, and the housekeeping derives the folded texts and grams of
// the marked entries again and takes the mark back if no change came since.
// `postgresql` picks the engine's form. Made if missing.
QStringList changedTextStatements(bool postgresql);

} // namespace quillmarsh
