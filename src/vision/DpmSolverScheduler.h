#pragma once

#include <QList>
#include <vector>

namespace quillmarsh {

// DPM-Solver++ (second order, multistep) over a scaled-linear noise schedule
// of 1000 training steps, predicting noise (epsilon).
class DpmSolverScheduler {
public:
    using Tensor = std::vector<float>;

    explicit DpmSolverScheduler(int stepCount);

    // Training time steps of the inference steps, from noisiest to cleanest.
    const QList<int>& timeSteps() const { return m_timeSteps; }

    // Advances `sample` from the time step of inference step `index`. Each
    // call takes tensors of one size; throws EvaluationError when they differ.
    Tensor step(const Tensor& modelOutput, int index, const Tensor& sample);

    // The clean sample noised to the given training time step.
    Tensor addNoise(const Tensor& original, const Tensor& noise, int timeStep) const;

private:
    double alpha(int t) const;
    double sigma(int t) const;
    double lambda(int t) const;

    QList<int> m_timeSteps;
    std::vector<double> m_alphasCumulative;
    QList<Tensor> m_modelOutputs; // the last two denoised predictions
    int m_lowerOrderSteps = 0;
};

} // namespace quillmarsh
