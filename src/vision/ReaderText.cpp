#include "vision/ReaderText.h"

namespace quillmarsh {

namespace {

// The bytes of a UTF-8 sequence by its first byte.
int sequenceBytes(unsigned char lead) { return lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : lead >= 0xC0 ? 2 : 1; }

// Where `utf8` is cut at `end` with no character split: a sequence that
// `end` would split is left out whole.
qsizetype wholeCharacters(QByteArrayView utf8, qsizetype end) {
    qsizetype start = end;
    while (start > 0 && end - start < 4 && (static_cast<unsigned char>(utf8[start - 1]) & 0xC0) == 0x80)
        --start;
    if (start == 0)
        return end;
    const qsizetype lead = start - 1;
    return lead + sequenceBytes(static_cast<unsigned char>(utf8[lead])) > end ? lead : end;
}

// How many of `text`'s UTF-16 units make at most `bytes` bytes of UTF-8,
// counting whole characters.
qsizetype unitsWithin(const QString& text, qsizetype bytes) {
    qsizetype at = 0;
    for (qsizetype used = 0; at < text.size();) {
        const char16_t unit = text[at].unicode();
        const bool pair = QChar::isHighSurrogate(unit) && at + 1 < text.size() && text[at + 1].isLowSurrogate();
        const qsizetype size = pair ? 4 : unit < 0x80 ? 1 : unit < 0x800 ? 2 : 3;
        if (used + size > bytes)
            break;
        used += size;
        at += pair ? 2 : 1;
    }
    return at;
}

} // namespace

QString ReaderText::cleaned(QByteArrayView utf8, qsizetype bytes, bool more) {
    const QString ellipsis = QStringLiteral("...");
    bool cut = more || utf8.size() > bytes;
    if (cut)
        utf8 = utf8.first(wholeCharacters(utf8, std::min(utf8.size(), bytes - ellipsis.size())));
    QString text = QString::fromUtf8(utf8);
    for (QChar& c : text) {
        if (c == '\n' || c == '\r' || c == '\t')
            c = ' ';
        else if (c.category() == QChar::Other_Control)
            c = '?';
    }
    // A byte that is no UTF-8 becomes a replacement character of three.
    if (!cut && unitsWithin(text, bytes) < text.size())
        cut = true;
    if (cut)
        text.truncate(unitsWithin(text, bytes - ellipsis.size()));
    return cut ? text + ellipsis : text;
}

} // namespace quillmarsh
