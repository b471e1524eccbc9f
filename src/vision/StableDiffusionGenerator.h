#pragma once

#include "core/Continuation.h"
#include "core/ProcessingInfo.h"
#include "core/Value.h"
#include "vision/DiffusionPipeline.h"

#include <QImage>
#include <QSize>
#include <optional>

namespace quillmarsh {

// The image generation step of a model block: runs the pipeline that the
// preload cached for the block's URL, publishing progress on the status.
class StableDiffusionGenerator {
public:
    StableDiffusionGenerator() = delete;

    // Inputs: prompt, negative prompt and optionally a starting picture.
    static ValueList generateStableDiffusionImages(ProcessingInfo& processingInfo, const QString& url, qint64 seed,
                                                   double guidanceScale, qint64 stepCount, bool disableSafety,
                                                   qint64 imageCount, double strength, const ValueList& inputs,
                                                   const CancellationToken* cancellation);

    // The generation configuration of a block's settings; inputs already checked.
    static PipelineConfiguration makeConfiguration(const ValueList& inputs, qint64 seed, double guidanceScale,
                                                   qint64 stepCount, bool disableSafety, qint64 imageCount,
                                                   double strength);

    // Publishes the step's progress; false once the run is stopped.
    static bool stableDiffusionProgressHandler(const PipelineProgress& progress, ProcessingInfo& processingInfo,
                                               const CancellationToken* cancellation);

    // The picture drawn across the full width of a white canvas of `size`
    // pixels, centred vertically; none when no canvas could be made.
    static std::optional<QImage> fitted(const QImage& image, QSize size);
};

} // namespace quillmarsh
