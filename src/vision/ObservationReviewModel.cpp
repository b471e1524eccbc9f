/*
 * Backs the review of recognition results, with one page per image and a list of observations for
 * each page. The view moves between pages with setPage and draws either the page's styled picture
 * or boxes built from its observations. writeBack replaces an edited observation in its page and
 * schedules a redraw by bumping the force-update counter. ok() or cancel() answers the submit
 * handler once, with the current lists or a user-cancel error; the save methods write a picture to
 * the photo library or a chosen folder and only log the outcome.
 */
#include "vision/ObservationReviewModel.h"

#include "core/CommonUtility.h"
#include "core/ImageSaver.h"
#include "core/Logger.h"
#include "core/Post.h"

#include <QBuffer>
#include <QCoreApplication>
#include <QDir>

namespace quillmarsh {

namespace {

// Built once on first use and shared by every call, the save callbacks included.
const Logger& logger() {
    static const Logger instance(QStringLiteral("VNObservationDetail"));
    return instance;
}

const LogMetadata& consoleMetadata() {
    // Marks each message logged here to be shown in the console.
    static const LogMetadata metadata{{QStringLiteral("showInConsole"), QStringLiteral("true")}};
    return metadata;
}

QRectF overlayRect(const QRectF& b, const QSizeF& size) {
    // Converts a normalized box whose y grows upward into view coordinates whose y grows downward.
    // For b = (0.1, 0.2, 0.3, 0.4) in a 100×200 view, the rect is x 10, y 200×(1−0.2−0.4) = 80,
    // width 30 and height 80.
    return QRectF(size.width() * b.x(), size.height() * (1.0 - b.y() - b.height()), size.width() * b.width(),
                  size.height() * b.height());
}

} // namespace

ObservationReviewModel::ObservationReviewModel(QList<QImage> imageList, ObservationLists observations,
                                                         double confidenceThreshold, SubmitHandler onSubmit,
                                                         int forceUpdateCounter, QObject* parent)
    : QObject(parent), m_imageList(std::move(imageList)), m_observations(std::move(observations)),
      m_confidenceThreshold(confidenceThreshold), m_onSubmit(std::move(onSubmit)),
      m_forceUpdateCounter(forceUpdateCounter) {}

void ObservationReviewModel::setPage(int page) {
    // Clamps into the valid pages, or to 0 when there are none, so a page past the end lands on
    // the last; there is no signal when it already is the current page.
    page = std::clamp(page, 0, std::max(0, pageCount() - 1));
    if (page == m_page)
        return;
    m_page = page;
    emit pageChanged();
}

QList<ObservationPtr> ObservationReviewModel::observationsOf(int page) const {
    // Out-of-range pages read as empty lists.
    return page >= 0 && page < m_observations.size() ? m_observations[page] : QList<ObservationPtr>();
}

bool ObservationReviewModel::isStyled(int page) const {
    const auto list = observationsOf(page);
    // A page counts as styled only when it is non-empty and every observation is a pixel buffer;
    // styledImage then shows the first one.
    return !list.isEmpty() && std::all_of(list.begin(), list.end(), [](const ObservationPtr& o) {
        return o && o->kind() == Observation::Kind::pixelBuffer;
    });
}

QImage ObservationReviewModel::styledImage(int page) const {
    if (!isStyled(page))
        return QImage();
    return static_cast<const PixelBufferObservation&>(*observationsOf(page).first()).toUIImage();
}

QList<ObservationBox> ObservationReviewModel::boxes(const QList<ObservationPtr>& list, double threshold,
                                                         const QSizeF& size) {
    QList<ObservationBox> boxes;
    // The threshold is compared as a float, and only confidences strictly above it pass: at 0.5, a
    // confidence of exactly 0.5 is dropped, as is a NaN one.
    const float limit = static_cast<float>(threshold);
    for (const ObservationPtr& observation : list) {
        if (!observation || !(observation->confidence > limit))
            continue;
        if (observation->kind() == Observation::Kind::recognizedObject) {
            const auto& object = static_cast<const RecognizedObjectObservation&>(*observation);
            const QString caption = object.labels.isEmpty() || !object.labels.first()
                                        ? QStringLiteral("NULL")
                                        : object.labels.first()->identifier;
            // The flag is true for objects and false for text lines; observations of any other
            // kind get no box.
            boxes.append({observation, overlayRect(object.boundingBox, size), caption, true});
        } else if (observation->kind() == Observation::Kind::recognizedText) {
            const auto& text = static_cast<const RecognizedTextObservation&>(*observation);
            const auto top = text.topCandidates(1);
            boxes.append({observation, overlayRect(text.boundingBox, size),
                          top.isEmpty() ? QStringLiteral("NULL") : top.first().string, false});
        }
    }
    return boxes;
}

void ObservationReviewModel::writeBack(int page, const ObservationPtr& observation) {
    if (page < 0 || page >= m_observations.size() || !observation)
        return;
    auto& list = m_observations[page];
    // Matches by uuid and replaces the first match. An unmatched observation leaves the list
    // unchanged, but the redraw is still scheduled.
    auto found = std::find_if(list.begin(), list.end(),
                              [&](const ObservationPtr& o) { return o && o->uuid == observation->uuid; });
    if (found != list.end())
        *found = observation;
    // Redrawn after the current event, like any deferred refresh.
    post(this, [this] {
        ++m_forceUpdateCounter;
        emit forceUpdateCounterChanged();
    });
}

void ObservationReviewModel::ok() { answer(std::nullopt, m_observations); }

void ObservationReviewModel::cancel() {
    answer(EvaluationError::userCancel(QStringLiteral("user clicked cancel in confirmer view")), std::nullopt);
}

void ObservationReviewModel::answer(std::optional<EvaluationError> error, std::optional<ObservationLists> lists) {
    if (m_answered || !m_onSubmit)
        return;
    // Set before the handler runs, so an ok or cancel reached from inside the handler is ignored;
    // without a handler the call does nothing.
    m_answered = true;
    emit answeredChanged();
    SubmitHandler handler = m_onSubmit; // the handler may drop the model
    handler(std::move(error), std::move(lists));
}

void ObservationReviewModel::saveToPhotoLibrary(const QImage& picture) {
    // The callback only logs the outcome; nothing is reported to the submit handler.
    auto saver = std::make_shared<ImageSaver>([](std::optional<EvaluationError> error) {
        if (error)
            logger().error(QStringLiteral("cannot save photo to photo library: ") + error->fullDescription(),
                           consoleMetadata());
        else
            logger().info(QStringLiteral("photo saved to photo library"), consoleMetadata());
    });
    ImageSaver::writeToSavedPhotosAlbum(picture, saver);
}

void ObservationReviewModel::saveToFiles(const QList<QUrl>& folders, const QImage& picture) {
    if (folders.isEmpty()) {
        logger().info(QStringLiteral("No folder is selected"), consoleMetadata());
        return;
    }
    // Only the first folder is used, and the file gets a new picture name inside it.
    const QUrl file = QUrl::fromLocalFile(QDir(folders.first().toLocalFile()).filePath(ImageSaver::newPictureFileName()));
    QByteArray png;
    QBuffer buffer(&png);
    // The PNG is encoded in memory first, so a null picture or a failed encoding logs and writes
    // nothing.
    if (picture.isNull() || !picture.save(&buffer, "PNG") || png.isEmpty()) {
        logger().info(QStringLiteral("Cannot save file"), consoleMetadata());
        return;
    }
    // Only a failed write is logged, and that log is posted to the application object rather than
    // written inside the callback; success logs nothing.
    CommonUtility::writeData(png, file, [](std::optional<EvaluationError> error) {
        if (error)
            post(QCoreApplication::instance(),
                 [] { logger().info(QStringLiteral("Cannot save file"), consoleMetadata()); });
    });
}

} // namespace quillmarsh
