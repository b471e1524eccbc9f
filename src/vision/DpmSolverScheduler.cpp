/*
 * Turns noise predictions into a denoised latent over a scaled-linear schedule of 1000 training
 * steps, walking the chosen inference time steps from noisiest to cleanest. The constructor fills
 * the cumulative alpha products and the time steps. Each `step` call stores its denoised estimate
 * and counts itself, then takes a first- or second-order exponential update, so calls are meant to
 * come with index 0, 1, 2… for one generation. `addNoise` reads the same table to noise a starting
 * sample.
 */
#include "vision/DpmSolverScheduler.h"

#include "core/EvaluationError.h"

#include <cmath>

namespace quillmarsh {

namespace {
constexpr int trainStepCount = 1000;
constexpr double betaStart = 0.00085;
constexpr double betaEnd = 0.012;

// Throws unknownError naming `what` with both sizes when the tensors differ, so the element loops
// never read past the shorter one.
void checkSizes(const DpmSolverScheduler::Tensor& a, const DpmSolverScheduler::Tensor& b, const char* what) {
    if (a.size() != b.size())
        throw EvaluationError::unknownError(QStringLiteral("the scheduler is given %1 of %2 values for a sample of %3")
                                                .arg(QLatin1String(what))
                                                .arg(a.size())
                                                .arg(b.size()));
}
} // namespace

// For stepCount 4 the time steps are 999, 749, 500 and 250 (499.5 rounds away from zero); time
// step 0 is never listed, and a count of zero or less leaves no steps, so every `step` call
// throws.
DpmSolverScheduler::DpmSolverScheduler(int stepCount) {
    double product = 1.0;
    for (int i = 0; i < trainStepCount; ++i) {
        // The square roots of beta, not beta itself, run linearly from 0.00085 to 0.012, so the
        // products fall ever faster toward the noisiest time step.
        const double root = std::sqrt(betaStart) + (std::sqrt(betaEnd) - std::sqrt(betaStart)) * i / (trainStepCount - 1);
        product *= 1.0 - root * root;
        m_alphasCumulative.push_back(product);
    }
    // Evenly spaced over the training range, the last (cleanest) point dropped.
    for (int i = stepCount; i > 0; --i)
        m_timeSteps << int(std::round(double(trainStepCount - 1) * i / stepCount));
}

double DpmSolverScheduler::alpha(int t) const { return std::sqrt(m_alphasCumulative[size_t(t)]); }
double DpmSolverScheduler::sigma(int t) const { return std::sqrt(1.0 - m_alphasCumulative[size_t(t)]); }
// Half the log signal-to-noise ratio; it grows as t falls, which keeps h positive below.
double DpmSolverScheduler::lambda(int t) const { return std::log(alpha(t)) - std::log(sigma(t)); }

DpmSolverScheduler::Tensor DpmSolverScheduler::step(const Tensor& modelOutput, int index, const Tensor& sample) {
    checkSizes(modelOutput, sample, "a prediction");
    if (index < 0 || index >= m_timeSteps.size())
        throw EvaluationError::unknownError(QStringLiteral("the scheduler has no step %1").arg(index));
    const int t = m_timeSteps[index];
    // After the last inference step the update lands on training step 0.
    const int previous = index + 1 < m_timeSteps.size() ? m_timeSteps[index + 1] : 0;
    // Denoised prediction from the noise prediction.
    Tensor denoised(sample.size());
    for (size_t i = 0; i < sample.size(); ++i)
        denoised[i] = float((sample[i] - sigma(t) * modelOutput[i]) / alpha(t));
    m_modelOutputs << denoised;
    if (m_modelOutputs.size() > 2)
        m_modelOutputs.removeFirst();

    const double h = lambda(previous) - lambda(t);
    const double ratio = sigma(previous) / sigma(t);
    const double decay = alpha(previous) * (std::exp(-h) - 1.0);
    // Few steps: the final update stays first order for stability.
    const bool lastOfFew = index == m_timeSteps.size() - 1 && m_timeSteps.size() < 15;
    Tensor next(sample.size());
    // Only the first call has no earlier estimate, so every later step is second order except a
    // final step of a run under 15 steps.
    if (m_lowerOrderSteps < 1 || lastOfFew) {
        for (size_t i = 0; i < sample.size(); ++i)
            next[i] = float(ratio * sample[i] - decay * denoised[i]);
    } else {
        const int before = m_timeSteps[index - 1];
        // Ratio of the previous interval in lambda to this one, used to scale the difference of
        // the two estimates.
        const double r = (lambda(t) - lambda(before)) / h;
        const Tensor& older = m_modelOutputs.first();
        for (size_t i = 0; i < sample.size(); ++i) {
            const double d1 = (denoised[i] - older[i]) / r;
            next[i] = float(ratio * sample[i] - decay * denoised[i] - 0.5 * decay * d1);
        }
    }
    if (m_lowerOrderSteps < 2)
        ++m_lowerOrderSteps;
    return next;
}

DpmSolverScheduler::Tensor DpmSolverScheduler::addNoise(const Tensor& original, const Tensor& noise, int timeStep) const {
    checkSizes(noise, original, "noise");
    // Any training step from 0 to 999 is accepted, not only the inference ones.
    if (timeStep < 0 || timeStep >= trainStepCount)
        throw EvaluationError::unknownError(QStringLiteral("the scheduler has no time step %1").arg(timeStep));
    Tensor noisy(original.size());
    for (size_t i = 0; i < original.size(); ++i)
        noisy[i] = float(alpha(timeStep) * original[i] + sigma(timeStep) * noise[i]);
    return noisy;
}

} // namespace quillmarsh
