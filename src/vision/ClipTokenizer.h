#pragma once

#include <QHash>
#include <QList>
#include <QString>
#include <QStringList>

#include "core/Continuation.h"

namespace quillmarsh {

// CLIP's byte-pair tokenizer over a vocabulary ("vocab.json": token to id)
// and ranked merges ("merges.txt").
class ClipTokenizer {
public:
    // Throws EvaluationError resourceNotFound when a file cannot be read.
    static ClipTokenizer load(const QString& vocabularyPath, const QString& mergesPath);

    // Start token, the text's tokens (truncated), end token, then padding to
    // `length`. Throws userCancel once `stop` is cancelled: a long text or
    // hundreds of millions of ids take seconds.
    QList<int> tokenize(const QString& text, int length, const CancellationToken* stop = nullptr) const;
    // The text's tokens alone.
    QStringList tokens(const QString& text) const { return tokens(text, -1, nullptr); }

private:
    // The first `limit` tokens (all when negative).
    QStringList tokens(const QString& text, qsizetype limit, const CancellationToken* stop) const;
    QStringList encodeWord(const QString& word, const CancellationToken* stop) const;
    int idOf(const QString& token) const;

    QHash<QString, int> m_vocabulary;
    QHash<QString, int> m_mergeRanks; // "first second" to rank
};

} // namespace quillmarsh
