#include "vision/TextRecognizer.h"

#include "core/Continuation.h"
#include "core/EvaluationError.h"
#include "core/StopWait.h"

#include <QFileInfo>
#include <QHash>
#include <QRegularExpression>
#include <QScopeGuard>
#include <algorithm>
#include <memory>
#include <mutex>
#include <omp.h>
#include <leptonica/allheaders.h>
#include <tesseract/baseapi.h>
#include <tesseract/ocrclass.h>
#include <tesseract/resultiterator.h>
#include <unordered_map>

namespace quillmarsh {

namespace {

// Recognition languages by primary subtag; Chinese by script.
QString tesseractLanguage(const QString& identifier) {
    static const QHash<QString, QString> languages{
        {"en", "eng"}, {"fr", "fra"}, {"de", "deu"}, {"it", "ita"}, {"es", "spa"}, {"pt", "por"},
        {"ko", "kor"}, {"ja", "jpn"}, {"ru", "rus"}, {"uk", "ukr"},
    };
    const QStringList parts = identifier.toLower().split(QRegularExpression(QStringLiteral("[-_]")));
    const QString primary = parts.value(0);
    if (primary == QLatin1String("zh") || primary == QLatin1String("yue"))
        return parts.contains(QLatin1String("hant")) ? QStringLiteral("chi_tra") : QStringLiteral("chi_sim");
    return languages.value(primary);
}

// The folder Tesseract reads its language data from.
QString dataPath() {
    static const QString path = [] {
        tesseract::TessBaseAPI probe;
        // The data path is known once an engine has started; any installed language will do.
        probe.Init(nullptr, "osd", tesseract::OEM_DEFAULT);
        const char* folder = probe.GetDatapath();
        return folder ? QString::fromUtf8(folder) : QString();
    }();
    return path;
}

bool isInstalled(const QString& language) {
    return QFileInfo::exists(dataPath() + QLatin1Char('/') + language + QStringLiteral(".traineddata"));
}

class Engine {
public:
    explicit Engine(const QString& languages) {
        // Leptonica reports strips whose edge cuts a glyph box as errors; they are not ours to act on.
        static const bool quiet = [] {
            setMsgSeverity(L_SEVERITY_NONE);
            return true;
        }();
        Q_UNUSED(quiet);
        if (m_api.Init(nullptr, languages.toUtf8().constData(), tesseract::OEM_DEFAULT) != 0)
            throw EvaluationError::unknownError(QStringLiteral("cannot start text recognition for ") + languages);
        m_api.SetPageSegMode(tesseract::PSM_AUTO);
        // Tesseract's progress chatter (resolution estimates and the like) is of no use here.
        m_api.SetVariable("debug_file", "/dev/null");
    }
    ~Engine() { m_api.End(); }
    tesseract::TessBaseAPI& api() { return m_api; }

private:
    tesseract::TessBaseAPI m_api;
};

Engine& engineForThisThread(const QString& languages) {
    // Tesseract's own OpenMP team would spin on every pool thread beside the
    // pool's other recognitions: no nested team, whatever its parallel regions ask.
    omp_set_max_active_levels(0);
    omp_set_num_threads(1);
    thread_local std::unordered_map<std::string, std::unique_ptr<Engine>> engines;
    auto& engine = engines[languages.toStdString()];
    if (!engine)
        engine = std::make_unique<Engine>(languages);
    return *engine;
}

std::mutex hookMutex;
std::function<void()> stopLookHook;

// The engine's monitor asks this as it reads (before each line): true gives up the picture.
bool stopAsked(void* stop, int) {
    {
        std::lock_guard lock(hookMutex);
        if (stopLookHook)
            stopLookHook();
    }
    return stop && static_cast<const CancellationToken*>(stop)->isCancelled();
}

QPointF normalised(int x, int y, double width, double height) { return {x / width, 1.0 - y / height}; }

} // namespace

QString TextRecognizer::tesseractLanguages(const QStringList& identifiers) {
    if (identifiers.isEmpty())
        return QStringLiteral("eng");
    QStringList languages;
    for (const QString& identifier : identifiers + QStringList{QStringLiteral("en")}) {
        const QString language = tesseractLanguage(identifier);
        if (language.isEmpty())
            throw EvaluationError::invalidExpression(QStringLiteral("recognition language \"%1\" is not supported")
                                                         .arg(identifier));
        if (!isInstalled(language))
            throw EvaluationError::invalidExpression(
                QStringLiteral("recognition language \"%1\" is not installed (Tesseract data \"%2\")")
                    .arg(identifier, language));
        if (!languages.contains(language))
            languages << language;
    }
    return languages.join(QLatin1Char('+'));
}

void TextRecognizer::setStopLookHook(std::function<void()> hook) {
    std::lock_guard lock(hookMutex);
    stopLookHook = std::move(hook);
}

QList<ObservationPtr> TextRecognizer::recognize(const QImage& image, const QString& languages,
                                                const CancellationToken* stop) {
    heedStop(stop);
    // Tesseract copies the picture into one Leptonica block of 32 bits a
    // pixel, which holds less than 2 GiB and lines of fewer than 2^24 words;
    // one it cannot make would be written through a null block.
    constexpr quint64 largestBlock = (quint64(1) << 31) - 1;
    if (image.width() >= (1 << 24) || quint64(image.width()) * quint64(image.height()) * 4 > largestBlock)
        throw EvaluationError::highMemoryUsage(
            QStringLiteral("a picture of %1 x %2 is too large for text recognition").arg(image.width()).arg(image.height()));
    const QImage rgb = image.convertToFormat(QImage::Format_RGB888);
    if (rgb.isNull())
        throw EvaluationError::unknownError(
            QStringLiteral("cannot prepare a picture of %1 x %2 for text recognition").arg(image.width()).arg(image.height()));
    auto& api = engineForThisThread(languages).api();
    // The engine keeps the picture's page until the next one: given back
    // however this recognition ends.
    const auto clear = qScopeGuard([&api] { api.Clear(); });
    api.SetImage(rgb.constBits(), rgb.width(), rgb.height(), 3, int(rgb.bytesPerLine()));
    api.SetSourceResolution(70); // Tesseract's own fallback; said out loud to keep it quiet
    tesseract::ETEXT_DESC monitor;
    monitor.cancel = &stopAsked;
    monitor.cancel_this = const_cast<CancellationToken*>(stop);
    const int status = api.Recognize(&monitor);
    // A stopped engine ends as if it had finished: what it read so far is not the picture's text.
    heedStop(stop);
    if (status != 0)
        throw EvaluationError::unknownError(QStringLiteral("text recognition failed"));

    QList<ObservationPtr> lines;
    const double width = rgb.width(), height = rgb.height();
    std::unique_ptr<tesseract::ResultIterator> it(api.GetIterator());
    if (it) {
        do {
            std::unique_ptr<char[]> utf8(it->GetUTF8Text(tesseract::RIL_TEXTLINE));
            const QString text = utf8 ? QString::fromUtf8(utf8.get()).trimmed() : QString();
            int left, top, right, bottom;
            if (text.isEmpty() || !it->BoundingBox(tesseract::RIL_TEXTLINE, &left, &top, &right, &bottom))
                continue;
            auto line = std::make_shared<RecognizedTextObservation>();
            line->confidence = float(it->Confidence(tesseract::RIL_TEXTLINE) / 100.0);
            line->candidates << RecognizedText{text, line->confidence};
            line->topLeft = normalised(left, top, width, height);
            line->topRight = normalised(right, top, width, height);
            line->bottomLeft = normalised(left, bottom, width, height);
            line->bottomRight = normalised(right, bottom, width, height);
            line->boundingBox = QRectF(line->bottomLeft, line->topRight).normalized();
            lines << line;
        } while (it->Next(tesseract::RIL_TEXTLINE));
    }
    std::stable_sort(lines.begin(), lines.end(),
                     [](const ObservationPtr& a, const ObservationPtr& b) { return a->confidence > b->confidence; });
    return lines;
}

} // namespace quillmarsh
