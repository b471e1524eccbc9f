#pragma once

#include "vision/ObservationReviewModel.h"

#include <QPointer>
#include <QWidget>
#include <functional>

class QPushButton;
class QStackedWidget;

namespace quillmarsh {

// The review of vision results: a horizontal pager over the pictures, boxes
// over the recognized objects and text lines above the threshold (a click
// opens the detail editor), a "Styled" tab for image-to-image results, a
// context menu to save each picture, and Cancel / Ok.
class ObservationReviewSheet : public QWidget {
    Q_OBJECT
public:
    // Lets the user choose a folder; `done` gets it, or nothing when cancelled.
    using FolderPicker = std::function<void(QWidget* parent, std::function<void(QList<QUrl>)> done)>;

    explicit ObservationReviewSheet(ObservationReviewModel* model, QWidget* parent = nullptr);

    ObservationReviewModel* model() const { return m_model; }
    void setFolderPicker(FolderPicker picker) { m_folderPicker = std::move(picker); }
    bool isSavePanelPresented() const { return m_isSavePanelPresented; }

    // What Escape does: leaves the detail editor when it is open, else
    // answers as Cancel does.
    void escape();
    // The detail editor of that observation of a page, as a click on its box opens it.
    void openDetail(int page, const ObservationPtr& observation);
    // The actions behind the pictures' context menus.
    void saveToPhotoLibrary(const QImage& picture);
    void saveToFiles(const QImage& picture);

private:
    QWidget* makePage(int index);
    QWidget* pictureView(int page, const QImage& picture, bool withBoxes);
    void closeDetail();
    void updateButtons();

    QPointer<ObservationReviewModel> m_model;
    FolderPicker m_folderPicker;
    bool m_isSavePanelPresented = false;
    QStackedWidget* m_stack;
    QWidget* m_detail = nullptr;
    QPushButton* m_cancel;
    QPushButton* m_ok;
};

} // namespace quillmarsh
