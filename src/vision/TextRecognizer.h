#pragma once

#include "core/Observation.h"

#include <QImage>
#include <QList>
#include <QString>
#include <QStringList>
#include <functional>

namespace quillmarsh {

class CancellationToken;

// Text-line recognition with Tesseract. Each thread keeps its own engines
// (one per language set); an engine is never shared between threads.
class TextRecognizer {
public:
    TextRecognizer() = delete;

    // The Tesseract language set for recognition language identifiers
    // (BCP 47, e.g. "en-US", "zh-Hans"): with any identifier given, "en" is
    // appended; duplicates are dropped. An empty list gives English alone.
    // Throws invalidExpression naming an identifier that is unknown or whose
    // language data is not installed.
    static QString tesseractLanguages(const QStringList& identifiers);

    // The text lines of the picture, most confident first: boxes and corners
    // normalised to it with a lower-left origin, confidence in 0 ... 1.
    // Recognition is single-threaded; callers run pictures in parallel.
    // The engine looks at `stop` before each line it reads and then gives up
    // the picture: userCancel, and nothing of it is returned. Throws
    // unknownError when the engine cannot start.
    static QList<ObservationPtr> recognize(const QImage& image, const QString& languages,
                                           const CancellationToken* stop = nullptr);

    // Called, on the recognizing thread, each time an engine looks at its
    // stop (for tests: they stop a recognition known to be under way).
    static void setStopLookHook(std::function<void()> hook);
};

} // namespace quillmarsh
