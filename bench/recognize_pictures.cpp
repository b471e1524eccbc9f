// The application's text recognition as a whole process, for
// bench/text_recognition_vs_tesseract.sh:
//   recognize_pictures --write FOLDER   writes the 16 bench pictures there,
//                                       and their 48 lines to expected.txt
//   recognize_pictures FILE...          recognizes them in one call (the
//                                       pictures in parallel) and prints the
//                                       lines of each, top to bottom
#include "TextPictures.h"
#include "vision/OnnxModelRunner.h"

#include <QDir>
#include <QFile>
#include <QGuiApplication>
#include <QImage>
#include <algorithm>
#include <cstdio>

using namespace quillmarsh;

int main(int argc, char** argv) {
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    QGuiApplication app(argc, argv);
    // mid(1) drops the program name, so every remaining argument is either the write request or a
    // picture file.
    QStringList arguments = app.arguments().mid(1);
    // Write mode needs exactly two arguments; any other list, including "--write" with no folder,
    // is treated as picture files to read.
    if (arguments.size() == 2 && arguments.first() == QLatin1String("--write")) {
        const QDir folder(arguments[1]);
        QFile expected(folder.filePath(QStringLiteral("expected.txt")));
        if (!expected.open(QIODevice::WriteOnly))
            return 1;
        // Picture numbers are padded to two digits, so picture 3 is saved as text03.png; a failed
        // save or an unopenable expected.txt returns 1.
        for (int i = 0; i < 16; ++i) {
            if (!bench::textPicture(i).save(folder.filePath(QStringLiteral("text%1.png").arg(i, 2, 10, QLatin1Char('0')))))
                return 1;
            for (const QString& line : bench::textLines(i))
                expected.write(line.toUtf8() + '\n');
        }
        return 0;
    }
    // Every file is loaded before recognition starts, and one unreadable picture stops the whole
    // run.
    ValueList pictures;
    for (const QString& file : arguments) {
        const QImage picture(file);
        if (picture.isNull()) {
            std::fprintf(stderr, "cannot read %s\n", qPrintable(file));
            return 1;
        }
        pictures << picture;
    }
    const ValueList output = OnnxModelRunner::evalVNRecognizeTextForImageInput(pictures, {});
    // Only the entries at odd positions 1, 3, 5 and so on are read, each as a list of line
    // observations.
    for (qsizetype i = 1; i < output.size(); i += 2) {
        QList<std::shared_ptr<RecognizedTextObservation>> lines;
        for (const Value& v : output[i].list())
            lines << std::static_pointer_cast<RecognizedTextObservation>(v.observation());
        // Lines with the greater top come first: with tops 0.8 and 0.3, the 0.8 line prints first.
        std::sort(lines.begin(), lines.end(),
                  [](const auto& a, const auto& b) { return a->boundingBox.top() > b->boundingBox.top(); });
        for (const auto& line : lines)
            std::printf("%s\n", qPrintable(line->topCandidates(1).value(0).string));
    }
    return 0;
}
