#pragma once

#include <QString>

namespace quillmarsh::test {

// `size` characters of prose, in lines of about 80 characters or as one paragraph.
inline QString proseText(qsizetype size, bool lineBreaks) {
    const QString sentence = QStringLiteral("The quick brown fox jumps over the lazy dog again. ");
    QString text;
    text.reserve(size + 100);
    while (text.size() < size) {
        text += sentence;
        if (lineBreaks && text.size() % 80 < sentence.size())
            text += QLatin1Char('\n');
    }
    return text;
}

} // namespace quillmarsh::test
