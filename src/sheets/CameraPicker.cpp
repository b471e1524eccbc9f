/*
 * Lets the person take one photo and trim it, then reports the result through the handler. The
 * constructor builds a stack of two pages, for shooting and for cropping, and start opens the
 * default camera and puts a viewfinder on the first page. A capture moves to the crop page and
 * Retake goes back. Use Photo and Cancel both end in answer, which stops the camera and calls the
 * handler at most once.
 */
#include "sheets/CameraPicker.h"

#include "sheets/CropView.h"
#include "ui/IconMap.h"
#include "ui/NavigationBar.h"
#include "ui/Palette.h"

#include <QCamera>
#include <QImageCapture>
#include <QLabel>
#include <QMediaCaptureSession>
#include <QMediaDevices>
#include <QPushButton>
#include <QStackedWidget>
#include <QVBoxLayout>
#include <QVideoWidget>

namespace quillmarsh {

CameraPicker::CameraPicker(Handler handlePickedImage, QWidget* parent)
    : QWidget(parent), m_handler(std::move(handlePickedImage)) {
    setObjectName(QStringLiteral("cameraPicker"));
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(0);
    auto* bar = new NavigationBar(this);
    bar->setTitle(tr("Camera"));
    QPushButton* cancel = bar->addLeadingButton(tr("Cancel"));
    cancel->setObjectName(QStringLiteral("cancelButton"));
    connect(cancel, &QPushButton::clicked, this, &CameraPicker::cancel);
    column->addWidget(bar);

    // Index 0 is the shooting page and index 1 the crop page; showCaptured and retake switch
    // between them by these indices.
    m_stack = new QStackedWidget(this);
    column->addWidget(m_stack, 1);

    // Page 0: the viewfinder (or the message that there is no camera).
    auto* shooting = new QWidget(m_stack);
    shooting->setStyleSheet(QStringLiteral("background: #18181a; color: white;"));
    auto* shootingColumn = new QVBoxLayout(shooting);
    m_message = new QLabel(shooting);
    m_message->setTextFormat(Qt::PlainText);
    m_message->setObjectName(QStringLiteral("cameraMessage"));
    m_message->setAlignment(Qt::AlignCenter);
    m_message->hide();
    shootingColumn->addWidget(m_message, 1);
    // The viewfinder is dark in either scheme, so the shutter keeps the light
    // scheme's text on white.
    const QColor shutterText = Palette::color(QStringLiteral("TextColor"), Palette::Scheme::light);
    const QColor disabledText = Palette::color(QStringLiteral("gray"));
    QIcon shutterIcon;
    // Two pixmaps of one icon: the normal one in the shutter's text colour and the Disabled one in
    // gray, which shows once there is no camera or it fails.
    shutterIcon.addPixmap(IconMap::pixmap(QStringLiteral("camera"), 22, shutterText, devicePixelRatioF()));
    shutterIcon.addPixmap(IconMap::pixmap(QStringLiteral("camera"), 22, disabledText, devicePixelRatioF()),
                          QIcon::Disabled);
    m_captureButton = new QPushButton(shutterIcon, tr("Take Photo"), shooting);
    m_captureButton->setObjectName(QStringLiteral("captureButton"));
    m_captureButton->setIconSize(QSize(22, 22));
    m_captureButton->setStyleSheet(
        QStringLiteral("QPushButton { background: white; color: %1; border-radius: 22px; padding: 10px 28px;"
                       "  font-weight: bold; }"
                       "QPushButton:disabled { background: %2; color: %3; }")
            .arg(shutterText.name(),
                 Palette::color(QStringLiteral("UIBlockBackgroundInBack"), Palette::Scheme::dark).name(),
                 disabledText.name()));
    shootingColumn->addWidget(m_captureButton, 0, Qt::AlignHCenter);
    m_stack->addWidget(shooting);

    // Page 1: the crop step.
    auto* cropping = new QWidget(m_stack);
    cropping->setStyleSheet(QStringLiteral("background: #18181a;"));
    auto* cropColumn = new QVBoxLayout(cropping);
    m_crop = new CropView(cropping);
    cropColumn->addWidget(m_crop, 1);
    auto* actions = new QHBoxLayout;
    auto* retakeButton = NavigationBar::makeBarButton(tr("Retake"), false, cropping);
    retakeButton->setObjectName(QStringLiteral("retakeButton"));
    auto* useButton = NavigationBar::makeBarButton(tr("Use Photo"), true, cropping);
    useButton->setObjectName(QStringLiteral("usePhotoButton"));
    actions->addWidget(retakeButton);
    actions->addStretch();
    actions->addWidget(useButton);
    cropColumn->addLayout(actions);
    m_stack->addWidget(cropping);

    // Before start, or when no camera was found, m_capture is null and the click does nothing;
    // while the capture is not ready, it is also ignored.
    connect(m_captureButton, &QPushButton::clicked, this, [this] {
        if (m_capture && m_capture->isReadyForCapture())
            m_capture->capture();
    });
    connect(retakeButton, &QPushButton::clicked, this, &CameraPicker::retake);
    connect(useButton, &QPushButton::clicked, this, &CameraPicker::usePhoto);
}

CameraPicker::~CameraPicker() {
    // Stops the camera if start opened one.
    if (m_camera)
        m_camera->stop();
}

void CameraPicker::start() {
    const QCameraDevice device = QMediaDevices::defaultVideoInput();
    if (device.isNull()) {
        // Shown until the person closes the picker, which then answers cancel.
        m_message->setText(tr("No camera is available."));
        m_message->show();
        m_captureButton->setEnabled(false);
        return;
    }
    // Camera, session and capture exist only once a device is found, and all are children of the
    // picker.
    m_camera = new QCamera(device, this);
    m_session = new QMediaCaptureSession(this);
    m_capture = new QImageCapture(this);
    auto* viewfinder = new QVideoWidget(m_stack->widget(0));
    m_viewfinder = viewfinder;
    // Inserted at the top of the shooting page, above the message and the shutter, where it takes
    // the page's spare height.
    static_cast<QVBoxLayout*>(m_stack->widget(0)->layout())->insertWidget(0, viewfinder, 1);
    m_session->setCamera(m_camera);
    m_session->setImageCapture(m_capture);
    m_session->setVideoOutput(viewfinder);
    connect(m_capture, &QImageCapture::imageCaptured, this, [this](int, const QImage& photo) { showCaptured(photo); });
    // Any camera error shows its text in the message label and disables the shutter; the picker
    // stays open until Cancel.
    connect(m_camera, &QCamera::errorOccurred, this, [this](QCamera::Error error, const QString& text) {
        if (error == QCamera::NoError)
            return;
        m_message->setText(text);
        m_message->show();
        m_captureButton->setEnabled(false);
    });
    m_camera->start();
}

void CameraPicker::showCaptured(const QImage& photo) {
    // A null capture leaves the viewfinder page showing.
    if (photo.isNull())
        return;
    m_crop->setPhoto(photo);
    m_stack->setCurrentIndex(1);
}

QRect CameraPicker::cropRect() const { return m_crop->cropRect(); }

void CameraPicker::setCropRect(const QRect& rect) { m_crop->setCropRect(rect); }

void CameraPicker::usePhoto() {
    // Nothing happens until a photo is on the crop page; the result is the photo cut to the crop
    // rectangle.
    if (!m_crop->photo().isNull())
        answer(m_crop->croppedPhoto());
}

void CameraPicker::retake() {
    // The null image clears the crop view before the picker goes back to the viewfinder.
    m_crop->setPhoto(QImage());
    m_stack->setCurrentIndex(0);
}

void CameraPicker::cancel() { answer(std::nullopt); }

void CameraPicker::answer(std::optional<QImage> image) {
    // This keeps the once-only rule: a second Cancel or Use Photo after answering is ignored.
    if (m_answered)
        return;
    m_answered = true;
    if (m_camera)
        m_camera->stop();
    Handler handler = m_handler; // the handler may drop the picker
    // Nothing touches the picker's members after this call, because the handler may have destroyed
    // it.
    handler(std::move(image));
}

} // namespace quillmarsh

// Exported with C linkage so that it can be looked up by name in the loaded module. The picker has
// no parent, so the caller owns it and calls start to open the camera.
extern "C" Q_DECL_EXPORT QWidget* quillmarshCreateCameraPicker(quillmarsh::CameraPicker::Handler handlePickedImage) {
    return new quillmarsh::CameraPicker(std::move(handlePickedImage));
}
