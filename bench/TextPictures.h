#pragma once

// The text pictures both text recognition comparisons read: three lines of
// English on white, 1200 x 400.
#include <QFont>
#include <QImage>
#include <QPainter>
#include <QStringList>

namespace quillmarsh::bench {

inline const QStringList& benchSentences() {
    static const QStringList sentences{
        "The quick brown fox jumps over the lazy dog", "Pack my box with five dozen liquor jugs",
        "Sphinx of black quartz judge my vow",         "How vexingly quick daft zebras jump",
    };
    return sentences;
}

// The three lines of picture `index`, top to bottom.
inline QStringList textLines(int index) {
    const QStringList& sentences = benchSentences();
    QStringList lines;
    for (int line = 0; line < 3; ++line)
        lines << sentences[(index + line) % sentences.size()] + QString(" %1").arg(index);
    return lines;
}

inline QImage textPicture(int index) {
    QImage image(1200, 400, QImage::Format_RGB32);
    image.fill(Qt::white);
    QPainter painter(&image);
    QFont font(QStringLiteral("DejaVu Sans"));
    font.setPixelSize(36);
    painter.setFont(font);
    painter.setPen(Qt::black);
    const QStringList lines = textLines(index);
    for (int line = 0; line < 3; ++line)
        painter.drawText(40, 100 + line * 110, lines[line]);
    return image;
}

} // namespace quillmarsh::bench
