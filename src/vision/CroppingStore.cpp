/*
 * Splits a picture into overlapping square strips along its longer side, crops each strip, and
 * maps detections made in a strip back into the whole picture. The constructor fixes the
 * orientation and the sizes. stripRects makes rectangles from the `accumulated` cursor and
 * advances it, so a second call returns nothing more. crop and remap are static and work on one
 * strip at a time.
 */
#include "vision/CroppingStore.h"

#include "core/EvaluationError.h"

#include <algorithm>

namespace quillmarsh {

CroppingStore::CroppingStore(QSize pictureSize) {
    const qint64 width = pictureSize.width();
    const qint64 height = pictureSize.height();
    // A zero width counts as horizontal, which keeps the ratio from dividing by zero; a square
    // picture is horizontal too.
    isVertical = width > 0 && double(height) / double(width) > 1.0;
    amountEachTime = isVertical ? width : height;
    maximumThreshold = isVertical ? height : width;
}

QList<QRect> CroppingStore::stripRects() {
    QList<QRect> rects;
    if (amountEachTime <= 0 || maximumThreshold <= 0)
        return rects;
    const qint64 step = std::max<qint64>(1, amountEachTime / 2);
    // For a 100×250 picture: step 50 and limit 300 give offsets 0, 50, 100, 150, 200 and 250, so
    // the last strips reach past or lie beyond the bottom edge.
    const qint64 limit = maximumThreshold + step;
    const int length = int(amountEachTime);
    for (; accumulated < limit; accumulated += step) {
        const int offset = int(accumulated);
        rects << (isVertical ? QRect(0, offset, length, length) : QRect(offset, 0, length, length));
    }
    return rects;
}

QImage CroppingStore::crop(const QImage& image, const QRect& rect) {
    const QRect clipped = rect.intersected(image.rect());
    // An empty intersection also covers a null image, whose rectangle is empty.
    if (clipped.isEmpty())
        throw EvaluationError::unknownError(QStringLiteral("unable to crop image with rect: (%1, %2, %3, %4)")
                                                .arg(rect.x())
                                                .arg(rect.y())
                                                .arg(rect.width())
                                                .arg(rect.height()));
    return image.copy(clipped);
}

QRectF* CroppingStore::boundingBox(Observation& observation) {
    if (auto* object = dynamic_cast<RecognizedObjectObservation*>(&observation))
        return &object->boundingBox;
    if (auto* text = dynamic_cast<RecognizedTextObservation*>(&observation))
        return &text->boundingBox;
    return nullptr;
}

void CroppingStore::remap(Observation& observation, QSize strip, QSize picture, qint64 offset, bool vertical) {
    const double ws = strip.width(), hs = strip.height();
    const double wf = picture.width(), hf = picture.height();
    const auto mapPoint = [&](QPointF p) {
        // With a lower-left origin, a strip taken at a pixel offset from the top sits (hf − hs −
        // offset)/hf above the picture's bottom: hf 250, hs 100 and offset 50 give 0.4.
        return vertical ? QPointF(p.x(), p.y() * hs / hf + (hf - hs - double(offset)) / hf)
                        : QPointF(p.x() * ws / wf + double(offset) / wf, p.y());
    };
    const auto mapSize = [&](QSizeF s) {
        return vertical ? QSizeF(s.width(), s.height() * hs / hf) : QSizeF(s.width() * ws / wf, s.height());
    };
    if (QRectF* box = boundingBox(observation))
        *box = QRectF(mapPoint(box->topLeft()), mapSize(box->size()));
    if (auto* text = dynamic_cast<RecognizedTextObservation*>(&observation)) {
        text->topLeft = mapPoint(text->topLeft);
        text->topRight = mapPoint(text->topRight);
        text->bottomLeft = mapPoint(text->bottomLeft);
        text->bottomRight = mapPoint(text->bottomRight);
    }
}

} // namespace quillmarsh
