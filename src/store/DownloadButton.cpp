/*
 * A capsule button that fetches a store program by storage key and shows the transfer's progress
 * as its fill. It owns a StoreProgramClient, whose isLoadingChanged and progressChanged signals
 * trigger repaints. paintEvent draws a gray capsule filled blue by fillFraction, with an ellipsis
 * symbol while loading. Clicking runs download(): success emits downloadStarted and dismisses the
 * store, and failure shows an alert over the window the store was opened from. Pressing scales the
 * button between 1.0 and 1.1. The destructor lets a running transfer's client outlive the button.
 */
#include "store/DownloadButton.h"

#include "core/EvaluationError.h"
#include "core/Logger.h"
#include "core/StandardOutput.h"
#include "document/ProgramViewModel.h"
#include "ui/IconMap.h"
#include "ui/Palette.h"
#include "online/AuthenticationViewModel.h"
#include "online/StoreProgramClient.h"
#include "online/FutureCallbacks.h"
#include "store/StoreWidgets.h"

#include <QDialog>
#include <QEasingCurve>
#include <QPainter>
#include <QPainterPath>
#include <QTimer>
#include <QVariantAnimation>

namespace quillmarsh {

namespace {

const Logger& downloadLogger() {
    static const Logger logger(QStringLiteral("Authentication"));
    return logger;
}

constexpr int kSymbolSize = 16;
constexpr int kPadding = 8;

// The window the store was opened over: it stays when the store's dialog
// closes, as it does once the transfer has started.
QWidget* hostWindow(QWidget* button) {
    // When the button sits in a dialog that has a parent, the alert goes to the parent's window
    // instead, which stays open after the dialog closes.
    QWidget* window = button->window();
    if (qobject_cast<QDialog*>(window) && window->parentWidget())
        return window->parentWidget()->window();
    return window;
}

// The reason may be the store's own words: an alert shows only their start.
constexpr qsizetype kMaxReasonLength = 400;

void tellFailure(QWidget* host, const QString& fileName, const QString& reason) {
    if (!host)
        return;
    // A 1000-character reason shows as its first 400 characters followed by "…".
    const QString shown = reason.size() > kMaxReasonLength ? reason.left(kMaxReasonLength) + QStringLiteral("…") : reason;
    StoreWidgets::openAlert(host, DownloadButton::tr("“%1” could not be downloaded: %2").arg(fileName, shown), [] {});
}

} // namespace

DownloadButton::DownloadButton(const std::optional<QString>& toSaveFilename, const QString& storageKey, bool isSmall,
                               QWidget* parent)
    : QAbstractButton(parent), m_toSaveFilename(toSaveFilename), m_storageKey(storageKey), m_isSmall(isSmall),
      m_model(new StoreProgramClient), m_press(new QVariantAnimation(this)) {
    setCursor(Qt::PointingHandCursor);
    setText(isSmall ? QString() : tr("Download"));
    setAccessibleName(tr("Download"));
    setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
    m_press->setDuration(200);
    m_press->setEasingCurve(QEasingCurve::OutCubic);
    connect(m_press, &QVariantAnimation::valueChanged, this, [this](const QVariant& v) {
        m_scale = v.toReal();
        update();
    });
    connect(this, &QAbstractButton::pressed, this, [this] { animatePress(true); });
    connect(this, &QAbstractButton::released, this, [this] { animatePress(false); });
    connect(this, &QAbstractButton::clicked, this, &DownloadButton::download);
    connect(m_model, &StoreProgramClient::isLoadingChanged, this, qOverload<>(&QWidget::update));
    connect(m_model, &StoreProgramClient::progressChanged, this, qOverload<>(&QWidget::update));
}

DownloadButton::~DownloadButton() {
    // A transfer in flight goes on without the button; its model goes when it ends.
    StoreProgramClient* model = m_model;
    if (!model->isLoading()) {
        delete model;
        return;
    }
    // The client is its own context, so this connection lives as long as the client does and
    // deletes it once loading stops.
    QObject::connect(model, &StoreProgramClient::isLoadingChanged, model, [model] {
        if (!model->isLoading())
            model->deleteLater();
    });
}

double DownloadButton::fillFraction() const {
    // When idle, the fraction is 1.0, so the capsule is painted fully blue.
    return m_model->isLoading() ? m_model->progress().fractionCompleted() : 1.0;
}

QString DownloadButton::symbolName() const {
    return m_model->isLoading() && fillFraction() < 1.0 ? QStringLiteral("ellipsis") : QStringLiteral("arrow.down");
}

QString DownloadButton::fileName() const {
    // With no save name, storage key "abc" and extension "txt", for example, the name is
    // "abc.txt"; with no preferred extension it ends in ".unknown".
    return m_toSaveFilename.value_or(m_storageKey) + QLatin1Char('.') +
           ProgramViewModel::preferredFilenameExtension().value_or(QStringLiteral("unknown"));
}

void DownloadButton::download() {
    const QString key = m_storageKey;
    const QString name = fileName();
    StandardOutput::printLine(QStringLiteral("start downloading for: ") + key + QStringLiteral(", ") + name);
    QPointer<DownloadButton> self(this);
    QPointer<QWidget> host(hostWindow(this));
    // The transfer ends after the store has closed: its failure is told over the window.
    disconnect(m_transferFailure);
    if (host)
        m_transferFailure = connect(m_model, &StoreProgramClient::downloadFailed, host,
                                    [host, name](const QString& reason) { tellFailure(host, name, reason); });
    // The model is the context: it outlives the button while the transfer runs.
    onFinished(
        m_model->download(key, name), m_model,
        [self, key, name] {
            StandardOutput::printLine(QStringLiteral("done downloading for: ") + key + QStringLiteral(", ") + name);
            if (!self)
                return;
            emit self->downloadStarted();
            StoreWidgets::dismiss(self);
        },
        [self, host, key, name](std::exception_ptr error) {
            downloadLogger().error(QStringLiteral("failed to download for: ") + key,
                                   {{QStringLiteral("showInConsole"), QStringLiteral("true")}});
            const EvaluationError failure = toEvaluationError(error);
            // Falls back to the full description when the error has no message of its own.
            const QString reason = failure.message().isEmpty() ? failure.fullDescription() : failure.message();
            if (self)
                emit self->downloadFailed();
            if (!host)
                return;
            // Deferred to the next event-loop turn on host, so the dismissal and alert come after
            // the callback returns, and are dropped if host is destroyed first.
            QTimer::singleShot(0, host, [self, host, name, reason] {
                if (self)
                    StoreWidgets::dismiss(self);
                tellFailure(host, name, reason);
            });
        });
}

QSize DownloadButton::sizeHint() const {
    const QFontMetrics fm = fontMetrics();
    // Small buttons show only the symbol; otherwise the text follows the symbol after a 6-pixel
    // gap.
    const int contentWidth = m_isSmall ? kSymbolSize : kSymbolSize + 6 + fm.horizontalAdvance(text());
    const int height = qMax(kSymbolSize, fm.height()) + 2 * kPadding;
    // Room for the pressed scale of 1.1.
    return QSize(contentWidth + 2 * kPadding + 2 * kPadding, height) * 1.1;
}

void DownloadButton::paintGrowing(QPainter* p, const QRectF& frame, double percentage) {
    QPainterPath capsule;
    capsule.addRoundedRect(frame, frame.height() / 2, frame.height() / 2);
    p->save();
    p->setClipPath(capsule);
    p->fillRect(frame, Palette::color("gray"));
    // A fraction of 0.25 on a 100-wide capsule paints the left 25 blue; the clip rounds the ends.
    p->fillRect(QRectF(frame.topLeft(), QSizeF(frame.width() * percentage, frame.height())), Palette::color("blue"));
    p->restore();
}

void DownloadButton::paintEvent(QPaintEvent*) {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    const QFontMetrics fm = fontMetrics();
    const int contentWidth = m_isSmall ? kSymbolSize : kSymbolSize + 6 + fm.horizontalAdvance(text());
    const QSizeF size(contentWidth + 2 * kPadding, qMax(kSymbolSize, fm.height()) + 2 * kPadding);
    QRectF frame(QPointF(0, 0), size);
    // The frame is centred in the widget, and the scale is applied about its centre, so pressing
    // grows it evenly within the extra room left by sizeHint.
    frame.moveCenter(QRectF(rect()).center());
    p.translate(frame.center());
    p.scale(m_scale, m_scale);
    p.translate(-frame.center());
    paintGrowing(&p, frame, fillFraction());
    const QColor white(Qt::white);
    const QRectF symbol(frame.left() + kPadding, frame.center().y() - kSymbolSize / 2.0, kSymbolSize, kSymbolSize);
    IconMap::paint(&p, symbol, symbolName(), white);
    if (!m_isSmall) {
        p.setPen(white);
        p.drawText(QRectF(symbol.right() + 6, frame.top(), frame.right() - symbol.right() - 6 - kPadding, frame.height()),
                   Qt::AlignLeft | Qt::AlignVCenter, text());
    }
}

void DownloadButton::animatePress(bool pressed) {
    m_press->stop();
    // Starting from the current scale lets a release that interrupts the press animation continue
    // smoothly, with no jump.
    m_press->setStartValue(m_scale);
    m_press->setEndValue(pressed ? 1.1 : 1.0);
    m_press->start();
}

} // namespace quillmarsh
