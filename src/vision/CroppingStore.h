#pragma once

#include "core/Observation.h"

#include <QImage>
#include <QList>
#include <QRect>
#include <QSize>

namespace quillmarsh {

// The strip cursor of one picture: square strips whose side is the picture's
// shorter side, each overlapping the next by half along the longer side.
class CroppingStore {
public:
    explicit CroppingStore(QSize pictureSize);

    bool isVertical = false;   // taller than wide
    qint64 amountEachTime = 0; // strip length along the long side
    qint64 maximumThreshold = 0;
    qint64 accumulated = 0;

    // The requested rectangles (top-left pixel origin), in offset order,
    // including those that reach past, or lie beyond, the far edge. Advances
    // `accumulated` to its end. A 1-pixel side still moves 1 pixel a step.
    QList<QRect> stripRects();

    // The strip of `image` inside `rect`, clipped to the picture. Throws
    // unknownError "unable to crop image with rect: (x, y, w, h)" when
    // nothing of the rectangle lies inside the picture.
    static QImage crop(const QImage& image, const QRect& rect);

    // Maps a detection's box (and a text observation's corners), normalised
    // to the strip with a lower-left origin, into the whole picture, in place.
    static void remap(Observation& observation, QSize strip, QSize picture, qint64 offset, bool vertical);
    // The box of a detection; nullptr for kinds without one.
    static QRectF* boundingBox(Observation& observation);
};

} // namespace quillmarsh
