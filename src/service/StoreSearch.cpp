#include "service/StoreSearch.h"

#include <QList>

namespace quillmarsh {

namespace {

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

bool asciiWordCharacter(char32_t c)
{
    return (c >= U'a' && c <= U'z') || (c >= U'A' && c <= U'Z') || (c >= U'0' && c <= U'9');
}

} // namespace

QStringList spreadPieces(const QString& foldedText, int length)
{
    const QList<uint> points = foldedText.toUcs4();
    const auto* codes = reinterpret_cast<const char32_t*>(points.constData());
    QStringList pieces;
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
        if (!asciiWordCharacter(codes[i]) || !asciiWordCharacter(codes[i + 1]) || !asciiWordCharacter(codes[i + 2]))
            continue;
        const QString piece = QString::fromUcs4(codes + i, 3);
        if (!pieces.contains(piece))
            pieces << piece;
    }
    return spread(pieces);
}

} // namespace quillmarsh
