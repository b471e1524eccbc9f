#pragma once

#include "core/EvaluationError.h"
#include "core/Observation.h"

#include <QImage>
#include <QList>
#include <QObject>
#include <QRectF>
#include <QUrl>
#include <functional>
#include <optional>

namespace quillmarsh {

using ObservationLists = QList<QList<ObservationPtr>>;

// One box the review draws over a picture, in the displayed picture's
// coordinates (origin top left).
struct ObservationBox {
    ObservationPtr observation;
    QRectF rect;
    QString caption;
    // Text lines carry their caption without showing it.
    bool captionVisible = true;
};

// The state of the vision result review: the pictures, one observation list
// per picture (the very objects the run holds), the threshold, the page in
// front, and the outcome callback, answered once by Ok or Cancel.
class ObservationReviewModel : public QObject {
    Q_OBJECT
public:
    using SubmitHandler = std::function<void(std::optional<EvaluationError>, std::optional<ObservationLists>)>;

    ObservationReviewModel(QList<QImage> imageList, ObservationLists observations, double confidenceThreshold,
                                SubmitHandler onSubmit, int forceUpdateCounter = 0, QObject* parent = nullptr);

    const QList<QImage>& imageList() const { return m_imageList; }
    const ObservationLists& observations() const { return m_observations; }
    double confidenceThreshold() const { return m_confidenceThreshold; }
    int forceUpdateCounter() const { return m_forceUpdateCounter; }
    int pageCount() const { return int(m_imageList.size()); }
    int page() const { return m_page; }
    void setPage(int page);

    // The list of a page; empty for a page without one.
    QList<ObservationPtr> observationsOf(int page) const;
    // A page whose list holds only pixel-buffer observations shows the
    // picture made from the first one beside the source picture.
    bool isStyled(int page) const;
    QImage styledImage(int page) const;

    // The boxes over a picture displayed at that size: the recognized objects
    // and text lines whose confidence lies strictly above the threshold.
    static QList<ObservationBox> boxes(const QList<ObservationPtr>& list, double confidenceThreshold,
                                       const QSizeF& size);

    // After the detail editor saved a recognized object of that page.
    void writeBack(int page, const ObservationPtr& observation);

    void ok();
    void cancel();
    bool isAnswered() const { return m_answered; }

    // The pictures' context menus.
    void saveToPhotoLibrary(const QImage& picture);
    void saveToFiles(const QList<QUrl>& folders, const QImage& picture);

signals:
    void pageChanged();
    void forceUpdateCounterChanged();
    void answeredChanged();

private:
    void answer(std::optional<EvaluationError> error, std::optional<ObservationLists> lists);

    QList<QImage> m_imageList;
    ObservationLists m_observations;
    double m_confidenceThreshold;
    SubmitHandler m_onSubmit;
    int m_forceUpdateCounter;
    int m_page = 0;
    bool m_answered = false;
};

} // namespace quillmarsh
