#pragma once

#include <QSet>
#include <QString>
#include <QStringList>

namespace quillmarsh {

// The one- and two-character texts (in code points, as LIKE counts them)
// within each of `foldedTexts`: what answers a search too short for a
// trigram index.
QSet<QString> shortGrams(const QStringList& foldedTexts);

} // namespace quillmarsh
