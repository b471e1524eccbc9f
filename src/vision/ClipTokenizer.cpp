/*
 * Turns text into CLIP token ids. load reads a JSON vocabulary that maps each token to an id, and
 * a merges file whose line order ranks each pair. tokens collapses whitespace in the text,
 * lowercases it and splits it with a regular expression. It then maps each piece's UTF-8 bytes to
 * characters, and encodeWord merges those characters pair by pair. tokenize puts the ids between
 * the start and end tokens and pads with the end id to the requested length, checking the stop for
 * each piece and each round of merges.
 */
#include "vision/ClipTokenizer.h"

#include "core/EvaluationError.h"
#include "core/StopWait.h"

#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QRegularExpression>
#include <algorithm>

namespace quillmarsh {

namespace {

const QString startToken = QStringLiteral("<|startoftext|>");
const QString endToken = QStringLiteral("<|endoftext|>");

QByteArray readFile(const QString& path) {
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        throw EvaluationError::resourceNotFound(QStringLiteral("cannot read tokenizer file: ") + path);
    return file.readAll();
}

// GPT-2's reversible map from bytes to printable characters.
const QList<QChar>& byteEncoder() {
    static const QList<QChar> table = [] {
        QList<QChar> chars(256);
        int extra = 0;
        for (int b = 0; b < 256; ++b) {
            const bool printable = (b >= '!' && b <= '~') || (b >= 0xA1 && b <= 0xAC) || (b >= 0xAE && b <= 0xFF);
            chars[b] = printable ? QChar(b) : QChar(256 + extra++);
        }
        return chars;
    }();
    return table;
}

} // namespace

ClipTokenizer ClipTokenizer::load(const QString& vocabularyPath, const QString& mergesPath) {
    ClipTokenizer tokenizer;
    // Text that is not a JSON object parses to an empty object, which leaves the vocabulary empty,
    // so every token falls back in idOf.
    const QJsonObject vocabulary = QJsonDocument::fromJson(readFile(vocabularyPath)).object();
    for (auto it = vocabulary.constBegin(); it != vocabulary.constEnd(); ++it)
        tokenizer.m_vocabulary.insert(it.key(), it.value().toInt());
    const QStringList lines = QString::fromUtf8(readFile(mergesPath)).split(QLatin1Char('\n'));
    for (const QString& line : lines) {
        const QString merge = line.trimmed();
        if (merge.isEmpty() || merge.startsWith(QLatin1String("#version")))
            continue;
        // A pair takes its rank where it first appears, and skipped lines take no rank: the lines
        // "#version", "a b", "c d", "a b" give "a b" rank 0 and "c d" rank 1.
        if (!tokenizer.m_mergeRanks.contains(merge))
            tokenizer.m_mergeRanks.insert(merge, int(tokenizer.m_mergeRanks.size()));
    }
    return tokenizer;
}

QStringList ClipTokenizer::encodeWord(const QString& word, const CancellationToken* stop) const {
    QStringList parts;
    for (QChar c : word)
        parts << QString(c);
    if (parts.isEmpty())
        return parts;
    // The suffix on the last character lets merges at a word's end differ from those inside it.
    parts.last() += QStringLiteral("</w>");
    while (parts.size() > 1) {
        // Each merge looks at the whole word: a word of a million characters
        // takes a million of them.
        heedStop(stop);
        int bestRank = INT_MAX;
        qsizetype bestIndex = -1;
        for (qsizetype i = 0; i + 1 < parts.size(); ++i) {
            const int rank = m_mergeRanks.value(parts[i] + QLatin1Char(' ') + parts[i + 1], INT_MAX);
            if (rank < bestRank) {
                bestRank = rank;
                bestIndex = i;
            }
        }
        // No neighbouring pair has a rank, so the word cannot merge further.
        if (bestIndex < 0)
            break;
        const QString first = parts[bestIndex], second = parts[bestIndex + 1];
        QStringList merged;
        for (qsizetype i = 0; i < parts.size(); ++i) {
            // One pass merges every non-overlapping occurrence of the best pair, from left to
            // right: the parts a, a, a with the pair "a a" become aa, a.
            if (i + 1 < parts.size() && parts[i] == first && parts[i + 1] == second) {
                merged << first + second;
                ++i;
            } else {
                merged << parts[i];
            }
        }
        parts = merged;
    }
    return parts;
}

QStringList ClipTokenizer::tokens(const QString& text, qsizetype limit, const CancellationToken* stop) const {
    static const QRegularExpression pattern(
        QStringLiteral(R"(<\|startoftext\|>|<\|endoftext\|>|'s|'t|'re|'ve|'m|'ll|'d|\p{L}+|\p{N}|[^\s\p{L}\p{N}]+)"),
        QRegularExpression::CaseInsensitiveOption);
    const QString cleaned = text.simplified().toLower();
    QStringList result;
    auto matches = pattern.globalMatch(cleaned);
    // Tokens past the limit would be cut off: they are not made.
    while ((limit < 0 || result.size() < limit) && matches.hasNext()) {
        heedStop(stop);
        QString word;
        // Each byte becomes one character, so a character outside ASCII, such as "é", enters the
        // merges as two.
        for (const char byte : matches.next().captured().toUtf8())
            word += byteEncoder()[quint8(byte)];
        result << encodeWord(word, stop);
    }
    // One piece can yield several tokens, so the loop can overshoot the limit and the list is cut
    // back to it.
    if (limit >= 0 && result.size() > limit)
        result.resize(limit);
    return result;
}

int ClipTokenizer::idOf(const QString& token) const {
    // A token missing from the vocabulary takes the end token's id, or 0 when that is missing too.
    return m_vocabulary.value(token, m_vocabulary.value(endToken, 0));
}

QList<int> ClipTokenizer::tokenize(const QString& text, int length, const CancellationToken* stop) const {
    // Of exactly the length: an encoder may declare hundreds of millions of
    // ids, which a list grown as it is filled would hold twice over.
    QList<int> ids;
    ids.reserve(std::max(length, 1));
    ids << idOf(startToken);
    // Two places are kept for the start and end ids: a length of 77 takes at most 75 text tokens.
    const QStringList words = tokens(text, std::max(length - 2, 0), stop);
    for (qsizetype i = 0; i < words.size() && ids.size() < length - 1; ++i)
        ids << idOf(words[i]);
    const int end = idOf(endToken);
    ids << end;
    // Only a length below 2 gets here: a length of 1 keeps just the start id, and a length of 0 or
    // less gives an empty list.
    if (ids.size() > length) {
        ids.resize(std::max(length, 0));
        return ids;
    }
    // Padded a piece at a time, the stop heeded between pieces.
    inPieces(size_t(length - ids.size()), stopPiece, stop,
             [&](size_t from, size_t to) { ids.insert(ids.size(), qsizetype(to - from), end); });
    return ids;
}

} // namespace quillmarsh
