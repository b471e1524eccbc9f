#pragma once

// Listing entries as the store writes them, many to a transaction and with
// no document behind them: for benchmarks of listings and searches, where
// publishing each through the service would take hours at a million.

#include "service/StoreDatabase.h"
#include "service/StoreRepository.h"

#include <QString>
#include <algorithm>

namespace quillmarsh::bench {

// Entries `from` to `to` (their numbers): "Snippet N word" and "Reads the
// word of a picture and prints what it finds, number N.", nine words.
inline void seedEntries(StoreDatabase& database, qint64 from, qint64 to)
{
    static const char* words[] = {"text", "faces", "receipt", "translate", "label", "sketch", "count", "weather", "scan"};
    StoreRepository repository(database);
    for (qint64 first = from; first < to; first += 5000) {
        database.run(QStringLiteral("BEGIN"));
        for (qint64 i = first; i < std::min(to, first + 5000); ++i) {
            const QString uuid = QStringLiteral("00000000-0000-0320-0000-%1").arg(i, 12, 10, QLatin1Char('0'));
            const QString title = QStringLiteral("Snippet %1 %2").arg(i).arg(QLatin1String(words[i % 9]));
            const QString description = QStringLiteral("Reads the %1 of a picture and prints what it finds, number %2.")
                                            .arg(QLatin1String(words[(i / 9) % 9]))
                                            .arg(i);
            repository.insertProgram(StoredProgram{uuid, QStringLiteral("owner%1").arg(i % 50), title, description,
                                                   QString(), uuid, i, i});
        }
        database.run(QStringLiteral("COMMIT"));
        // Without the store's housekeeping nothing copies SQLite's log back.
        database.checkpointLog();
    }
}

} // namespace quillmarsh::bench
