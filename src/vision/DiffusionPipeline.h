#pragma once

#include "core/ProcessingInfo.h"
#include "vision/OnnxModel.h"

#include <QImage>
#include <QList>
#include <QString>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>

namespace quillmarsh {

// What one generation is asked to make.
struct PipelineConfiguration {
    enum class Scheduler { dpmSolverMultistep };

    QString prompt;
    QString negativePrompt;
    std::optional<QImage> startingImage;
    float strength = 1.0f;
    int imageCount = 1;
    int stepCount = 50;
    quint32 seed = 0;
    float guidanceScale = 7.5f;
    bool disableSafety = false;
    Scheduler scheduler = Scheduler::dpmSolverMultistep;
};

struct PipelineProgress {
    int step = 0;      // 0-based
    int stepCount = 0; // steps this generation runs
};

// A text-to-image pipeline over a resource folder: CLIP tokenizer
// ("vocab.json", "merges.txt"), "TextEncoder.onnx" (input_ids [1, L] →
// [1, L, D]), "Unet.onnx" (sample [1, 4, h, w], timestep [1],
// encoder_hidden_states [1, L, D] → noise), "VAEDecoder.onnx" (z → image in
// [-1, 1]) and optionally "VAEEncoder.onnx" (image in [-1, 1] → latent) and
// "SafetyChecker.onnx" (images in [0, 1] → one value of any shape, above 0.5
// is unsafe).
class DiffusionPipeline : public StableDiffusionPipeline {
public:
    // Returns false to stop the generation.
    using ProgressHandler = std::function<bool(const PipelineProgress&)>;

    // Throws EvaluationError when a resource is missing or does not load.
    // userCancel once `stop` is cancelled while a graph is read or checked.
    static std::shared_ptr<DiffusionPipeline> load(const QString& folder, bool disableSafety, bool reduceMemory,
                                                   const CancellationToken* stop = nullptr);
    ~DiffusionPipeline() override;

    // Told true as a generation begins to wait for a network call still
    // running (one a stopped generation left, on this pipeline or on another
    // loaded from the same files, or others past the process's bound of
    // calls: CallsInFlight), and false as it goes on.
    using WaitHandler = std::function<void(bool waiting)>;

    // One picture per requested image, in order; none where the safety
    // checker refused it. Throws userCancel when the handler stops it, or
    // once `stop` is cancelled: it is looked at before each stage (the
    // graphs' loading, each text's encoding, each denoiser call, each
    // decoding and each check), every 100 ms while a network runs or while
    // another generation holds the pipeline, and between pieces of the
    // tokens and pixels prepared. A network stopped while it runs is left to
    // finish on its own thread, holding what it uses and the pipeline: the
    // next generation on these files waits for it, and says so (`waiting`).
    QList<std::optional<QImage>> generateImages(const PipelineConfiguration& configuration,
                                                const ProgressHandler& progress,
                                                const CancellationToken* stop = nullptr,
                                                const WaitHandler& waiting = {});
    // What a generation of this configuration holds at once, every network
    // it starts counted, worked out from the graphs' shapes at the declared
    // latent size (loads them when unloaded); a generation that would pass
    // what a run may use is refused with highMemoryUsage before its first step.
    OnnxModel::LayerMemory runMemory(const PipelineConfiguration& configuration);
    // The same for `imageCount` pictures from text, checked when the checker is loaded.
    OnnxModel::LayerMemory runMemory(int imageCount);
    // Frees the loaded graphs; the next generation loads them again.
    void unloadResources() override;
    // True while a generation runs, or a network call a stopped one left.
    bool isBusy() const;
    // The key its network calls are counted under in CallsInFlight: its folder's files.
    const QString& files() const { return m_files; }

    struct Graphs;
    struct Gate;

private:
    DiffusionPipeline();
    Graphs& graphs(const CancellationToken* stop = nullptr); // loads when unloaded; the gate held

    QString m_folder;
    // The folder as the file system names it: the key its network calls run under.
    QString m_files;
    bool m_disableSafety = false;
    bool m_reduceMemory = false;
    // Shared with the network calls left running, which may outlive the pipeline.
    std::shared_ptr<Gate> m_gate;
    std::unique_ptr<Graphs> m_graphs;
};

} // namespace quillmarsh
