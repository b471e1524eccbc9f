/*
 * Backs the detail editor for one observation. The constructor takes the observation's confidence
 * and first label as the starting edit, and setLabel and setConfidence change only these copies.
 * save() then writes them into the shared observation, hands it to the submit handler and asks to
 * close. The display helpers check the kind first through asObject or asText, so other kinds get
 * empty answers.
 */
#include "vision/ObservationDetailModel.h"

#include "core/StandardOutput.h"

#include <algorithm>

namespace quillmarsh {

namespace {

// Answers the observation as a recognized object only when its kind says so, else null, also for a
// null pointer; the static cast relies on the kind matching the type.
RecognizedObjectObservation* asObject(const ObservationPtr& o) {
    return o && o->kind() == Observation::Kind::recognizedObject ? static_cast<RecognizedObjectObservation*>(o.get())
                                                                  : nullptr;
}

RecognizedTextObservation* asText(const ObservationPtr& o) {
    return o && o->kind() == Observation::Kind::recognizedText ? static_cast<RecognizedTextObservation*>(o.get())
                                                                : nullptr;
}

} // namespace

ObservationDetailModel::ObservationDetailModel(ObservationPtr observation, SubmitHandler onSubmit,
                                                   QObject* parent)
    : QObject(parent), m_observation(std::move(observation)), m_onSubmit(std::move(onSubmit)),
      m_confidence(m_observation ? m_observation->confidence : 0.0f) {
    // Without an observation the confidence starts at 0; the label starts as the first label's
    // identifier and stays empty when there are no labels or the first is null.
    if (auto* object = asObject(m_observation); object && !object->labels.isEmpty() && object->labels.first())
        m_label = object->labels.first()->identifier;
}

void ObservationDetailModel::setConfidence(float confidence) {
    // Exact comparison: setting the same value emits no confidenceChanged.
    if (confidence == m_confidence)
        return;
    m_confidence = confidence;
    emit confidenceChanged();
}

QStringList ObservationDetailModel::labelOptions() const {
    QStringList identifiers;
    // Null labels are skipped, so there can be fewer options than labels.
    if (auto* object = asObject(m_observation))
        for (const auto& label : object->labels)
            if (label)
                identifiers << label->identifier;
    // Code-point order: upper case before lower case.
    std::sort(identifiers.begin(), identifiers.end(), [](const QString& a, const QString& b) {
        return a.toUcs4() < b.toUcs4();
    });
    return identifiers;
}

std::optional<QString> ObservationDetailModel::recognizedText() const {
    if (auto* text = asText(m_observation)) {
        const auto top = text->topCandidates(1);
        return top.isEmpty() ? QStringLiteral("NULL") : top.first().string;
    }
    return std::nullopt;
}

QStringList ObservationDetailModel::boundingBoxLines() const {
    QRectF box;
    if (auto* object = asObject(m_observation))
        box = object->boundingBox;
    else if (auto* text = asText(m_observation))
        box = text->boundingBox;
    else
        return {};
    // %lf prints six decimals, e.g. 0.25 as 0.250000.
    const auto fixed = [](qreal v) { return QString::asprintf("%lf", v); };
    return {QStringLiteral("minX: ") + fixed(box.x()), QStringLiteral("minY: ") + fixed(box.y()),
            QStringLiteral("width: ") + fixed(box.width()), QStringLiteral("height: ") + fixed(box.height())};
}

void ObservationDetailModel::save() {
    if (m_observation) {
        m_observation->confidence = m_confidence;
        // iter_swap exchanges the chosen label with the first, so the old first takes the chosen
        // one's place instead of the rest shifting down; a label not found leaves the order as it
        // was.
        if (auto* object = asObject(m_observation); object && !object->labels.isEmpty()) {
            auto& labels = object->labels;
            const auto found = std::find_if(labels.begin(), labels.end(),
                                            [&](const auto& l) { return l && l->identifier == m_label; });
            if (found != labels.end())
                std::iter_swap(labels.begin(), found);
        }
        // Only std::exception failures from the handler are caught and printed; the close request
        // follows either way.
        try {
            if (m_onSubmit)
                m_onSubmit(m_observation);
        } catch (const std::exception& e) {
            StandardOutput::printLine(QStringLiteral("error found when clicking save for VNObservation modifying: ") +
                                      QString::fromUtf8(e.what()));
        }
    }
    // Emitted even when there is no observation to save.
    emit closeRequested();
}

} // namespace quillmarsh
