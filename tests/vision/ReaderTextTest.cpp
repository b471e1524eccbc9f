#include "vision/ReaderText.h"

#include <gtest/gtest.h>

using namespace quillmarsh;

// One rule for the reader's reason and what it writes to standard error: at
// most the bound in bytes of UTF-8, cut after a whole character, controls
// replaced. A text cut before it reached us keeps its last character when
// that is whole (the log's own rule dropped it before).
TEST(ReaderText, IsCutAfterAWholeCharacterAndCleaned) {
    const QByteArray e = QStringLiteral("\u00e9").toUtf8(); // 2 bytes
    const struct {
        QByteArray utf8;
        qsizetype bytes;
        bool more;
        QString cleaned;
    } cases[] = {
        {"short", 10, false, QStringLiteral("short")},
        {"line\nend\ttab\rx", 100, false, QStringLiteral("line end tab x")},
        {"esc\x1b[31m bel\x07", 100, false, QStringLiteral("esc?[31m bel?")},
        {QStringLiteral("c1 \u0085 \u009b").toUtf8(), 100, false, QStringLiteral("c1 ? ?")},
        {"abcdefghij", 8, false, QStringLiteral("abcde...")},
        {"abc" + e, 8, true, QStringLiteral("abc\u00e9...")},  // whole, though more was left out
        {"abcd" + e.left(1), 8, true, QStringLiteral("abcd...")}, // a character cut before
        {"abcd" + e + "fgh", 8, false, QStringLiteral("abcd...")}, // no room for the whole character
        {"ab" + QStringLiteral("\U0001F600").toUtf8() + "cdefgh", 9, false, QStringLiteral("ab\U0001F600...")},
        // Bytes that are no UTF-8 grow into replacement characters of three bytes each.
        {QByteArray(8, '\xff'), 8, false, QStringLiteral("\ufffd...")},
        {"ab\xff", 5, false, QStringLiteral("ab\ufffd")},
        {"abc\xff", 5, false, QStringLiteral("ab...")},
    };
    for (const auto& c : cases) {
        const QString cleaned = ReaderText::cleaned(c.utf8, c.bytes, c.more);
        EXPECT_EQ(cleaned, c.cleaned) << c.utf8.toHex().toStdString();
        EXPECT_LE(cleaned.toUtf8().size(), c.bytes) << c.utf8.toHex().toStdString();
    }
}
