#pragma once

#include <QImage>
#include <QPointer>
#include <QRect>
#include <QWidget>
#include <functional>
#include <optional>

class QCamera;
class QImageCapture;
class QLabel;
class QMediaCaptureSession;
class QPushButton;
class QStackedWidget;

namespace quillmarsh {

class CropView;

// Takes one photo with the camera: a viewfinder, then a crop step where the
// user can trim the photo. `handlePickedImage` is called once: with the
// (cropped) photo, or with nothing when the user cancels or no camera exists.
class CameraPicker : public QWidget {
    Q_OBJECT
public:
    using Handler = std::function<void(std::optional<QImage>)>;

    explicit CameraPicker(Handler handlePickedImage, QWidget* parent = nullptr);
    ~CameraPicker() override;

    // Opens the default camera; without one, says so until the person cancels.
    void start();
    bool isAnswered() const { return m_answered; }

    // The crop step for a captured photo (the capture lands here).
    void showCaptured(const QImage& photo);
    // The crop rectangle, in the photo's pixels.
    QRect cropRect() const;
    void setCropRect(const QRect& rect);
    void usePhoto();
    void retake();
    void cancel();

private:
    void answer(std::optional<QImage> image);

    Handler m_handler;
    bool m_answered = false;
    QStackedWidget* m_stack;
    QLabel* m_message;
    QPushButton* m_captureButton;
    CropView* m_crop;
    QCamera* m_camera = nullptr;
    QMediaCaptureSession* m_session = nullptr;
    QImageCapture* m_capture = nullptr;
    QWidget* m_viewfinder = nullptr;
};

} // namespace quillmarsh
