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
    // The application loads the picker from this module (RuntimeModule), so
    // that Qt Multimedia is loaded only when a camera sheet opens.
    static constexpr const char* moduleFileName = "libquillmarsh_camera_runtime.so";
    static constexpr const char* factorySymbol = "quillmarshCreateCameraPicker";
    using Factory = QWidget* (*)(Handler handlePickedImage);

    explicit CameraPicker(Handler handlePickedImage, QWidget* parent = nullptr);
    ~CameraPicker() override;

    // Opens the default camera; without one, says so until the person cancels.
    Q_INVOKABLE void start();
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

// The camera module's entry (CameraPicker::Factory).
extern "C" QWidget* quillmarshCreateCameraPicker(quillmarsh::CameraPicker::Handler handlePickedImage);
