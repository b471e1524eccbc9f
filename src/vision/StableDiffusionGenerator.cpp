/*
 * Generates pictures with the diffusion pipeline that the block's URL maps to in the processing
 * cache. The entry point checks that cache, the inputs and the numeric settings, then builds a
 * configuration, fitting a starting picture onto the 512-pixel square canvas when there is one. It
 * runs the pipeline while sending progress, waiting and failure states to the preload status, and
 * leaves that status on ready or failed. Every generated slot must hold a picture, or the whole
 * call fails.
 */
#include "vision/StableDiffusionGenerator.h"

#include <QPainter>
#include <limits>

namespace quillmarsh {

namespace {

const QString inputMessage = QStringLiteral("The input of Stable Diffusion should two texts or two texts and one image");
constexpr int canvasSide = 512;
const QString waitingMessage = QStringLiteral("waiting for an earlier generation to finish");

void checkSettings(qint64 seed, qint64 stepCount, qint64 imageCount) {
    // Each bound matches the narrower type the value is cast to in makeConfiguration: the seed to
    // quint32, and step and image counts to int. A value in range survives the cast unchanged.
    if (seed < 0 || seed > qint64(std::numeric_limits<quint32>::max()))
        throw EvaluationError::invalidExpression(
            QStringLiteral("seed must lie in 0 ... 4294967295, not %1").arg(seed));
    if (stepCount < 1 || stepCount > std::numeric_limits<int>::max())
        throw EvaluationError::invalidExpression(
            QStringLiteral("numInferenceSteps must be at least 1, not %1").arg(stepCount));
    if (imageCount < 1 || imageCount > std::numeric_limits<int>::max())
        throw EvaluationError::invalidExpression(
            QStringLiteral("numberOfImages must be at least 1, not %1").arg(imageCount));
}

} // namespace

std::optional<QImage> StableDiffusionGenerator::fitted(const QImage& image, QSize size) {
    // Sizes come in device-independent points, so a picture with a pixel ratio of 2 and 1024
    // pixels wide counts as 512 wide.
    const QSizeF points = image.deviceIndependentSize();
    QImage canvas(size, QImage::Format_ARGB32_Premultiplied);
    if (canvas.isNull() || points.isEmpty())
        return std::nullopt;
    canvas.fill(Qt::white);
    // The width always fills the canvas. A 1024 x 768 picture gives scale 0.5 and height 384,
    // drawn at y 64. A 512 x 1024 picture gives height 1024 at y -256, so its top and bottom fall
    // off the canvas.
    const double scale = size.width() / points.width();
    const double height = scale * points.height();
    QPainter painter(&canvas);
    painter.setRenderHint(QPainter::SmoothPixmapTransform);
    painter.drawImage(QRectF(0, (size.height() - height) / 2, scale * points.width(), height), image);
    painter.end();
    return canvas;
}

PipelineConfiguration StableDiffusionGenerator::makeConfiguration(const ValueList& inputs, qint64 seed,
                                                                  double guidanceScale, qint64 stepCount,
                                                                  bool disableSafety, qint64 imageCount,
                                                                  double strength) {
    PipelineConfiguration configuration;
    configuration.prompt = inputs.value(0).text();
    configuration.negativePrompt = inputs.value(1).text();
    configuration.stepCount = int(stepCount);
    configuration.imageCount = int(imageCount);
    configuration.seed = quint32(seed);
    configuration.guidanceScale = float(guidanceScale);
    configuration.disableSafety = disableSafety;
    configuration.scheduler = PipelineConfiguration::Scheduler::dpmSolverMultistep;
    // Only a third input brings a starting picture and strength; with two inputs strength is
    // ignored.
    if (inputs.size() == 3) {
        if (!inputs[2].isImage())
            throw EvaluationError::mismatchInput(inputMessage);
        const QImage& picture = inputs[2].image();
        // A picture already 512 x 512 points is passed as it is; any other size is redrawn by
        // fitted.
        configuration.startingImage = picture.deviceIndependentSize() == QSizeF(canvasSide, canvasSide)
                                          ? std::optional<QImage>(picture)
                                          : fitted(picture, QSize(canvasSide, canvasSide));
        configuration.strength = float(strength);
    }
    return configuration;
}

bool StableDiffusionGenerator::stableDiffusionProgressHandler(const PipelineProgress& progress,
                                                              ProcessingInfo& processingInfo,
                                                              const CancellationToken* cancellation) {
    // step is counted from zero. With 20 steps, step 0 gives 0.05 and step 19 gives 1.0. A step
    // count below 1 reports 0 instead of dividing by zero.
    const double fraction = progress.stepCount < 1 ? 0.0 : double(progress.step + 1) / double(progress.stepCount);
    processingInfo.preloadState().send(StatusState::processing(QStringLiteral("generating"), fraction));
    return !(cancellation && cancellation->isCancelled());
}

ValueList StableDiffusionGenerator::generateStableDiffusionImages(ProcessingInfo& processingInfo, const QString& url,
                                                                  qint64 seed, double guidanceScale, qint64 stepCount,
                                                                  bool disableSafety, qint64 imageCount,
                                                                  double strength, const ValueList& inputs,
                                                                  const CancellationToken* cancellation) {
    // The pipeline is fetched before the inputs are checked, so a missing cache or pipeline is
    // reported first.
    const auto cache = processingInfo.stableDiffusionPipelineCache();
    if (!cache)
        throw EvaluationError::unknownError(QStringLiteral("Stable Diffusion caching is not initialized"));
    const auto pipeline = std::dynamic_pointer_cast<DiffusionPipeline>(cache->value(url));
    if (!pipeline)
        throw EvaluationError::unknownError(
            QStringLiteral("Stable Diffusion pipeline is not preloaed because of unknown exception"));
    if (inputs.size() < 2 || inputs.size() > 3 || !inputs[0].isText() || !inputs[1].isText())
        throw EvaluationError::mismatchInput(inputMessage);
    // Settings are checked before any status is sent, so a bad setting leaves the status
    // untouched.
    checkSettings(seed, stepCount, imageCount);

    processingInfo.preloadState().send(StatusState::processing(QStringLiteral("processing model"), 0.0));
    QList<std::optional<QImage>> images;
    try {
        const PipelineConfiguration configuration =
            makeConfiguration(inputs, seed, guidanceScale, stepCount, disableSafety, imageCount, strength);
        // A wait for a network call still running is shown over the
        // status it interrupts, which comes back once the wait ends.
        StatusState interrupted = StatusState::ready();
        images = pipeline->generateImages(
            configuration,
            [&](const PipelineProgress& progress) {
                return stableDiffusionProgressHandler(progress, processingInfo, cancellation);
            },
            cancellation,
            [&](bool waiting) {
                if (!waiting) {
                    processingInfo.preloadState().send(interrupted);
                    return;
                }
                // The status is saved here and sent back once the wait ends. The waiting message
                // keeps its fraction so the progress does not jump.
                interrupted = processingInfo.preloadState().value();
                processingInfo.preloadState().send(StatusState::processing(waitingMessage, interrupted.fraction));
            });
    } catch (...) {
        // The status must not stay on "generating" after a failure.
        processingInfo.preloadState().send(StatusState::failed(toEvaluationError(std::current_exception())));
        // The original error goes on to the caller after the failed status has been sent.
        throw;
    }
    processingInfo.preloadState().send(StatusState::ready());

    ValueList pictures;
    // One empty slot fails the whole call; no partial list of pictures is returned.
    for (const auto& image : std::as_const(images)) {
        if (!image)
            throw EvaluationError::unknownError(QStringLiteral("image generated is none"));
        pictures << *image;
    }
    return pictures;
}

} // namespace quillmarsh
