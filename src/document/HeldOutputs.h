#pragma once

#include "core/Expression.h"
#include "core/Value.h"
#include "vision/ObservationReviewModel.h"

#include <QImage>
#include <QList>
#include <optional>

namespace quillmarsh {

// The review's pictures and one observation list per picture.
struct ConfirmerItems {
    QList<QImage> images;
    ObservationLists observations;
};

// Reading the evaluator's held outputs for the sheets: the review's pair
// layout (a picture, then its observation list; or a list of pictures beside
// a list of observation lists) and the pictures the drawing sheet can use.
class HeldOutputs {
public:
    HeldOutputs() = delete;

    // Throws EvaluationError when the held outputs are not in pair layout
    // (or, for an image generation block, not all pictures).
    static ConfirmerItems confirmerItems(const ValueList& holding, const std::optional<Expression>& runningExpression);
    static void observationGroups(const ValueList& values, QList<QImage>& images, ObservationLists& observations);
    // The held outputs with every observation replaced by the confirmed one of
    // the same uuid; pictures, count and order unchanged. Throws EvaluationError.
    static ValueList mergeConfirmedObservations(const ValueList& holding, const ObservationLists& confirmed);
    // The top-level held pictures, in order.
    static QList<QImage> heldImages(const ValueList& holding);
};

} // namespace quillmarsh
