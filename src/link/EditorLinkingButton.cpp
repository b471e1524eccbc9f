/*
 * Drives the editor-pairing button. A click either unpairs the ConnectionManager at once or opens
 * a CodeScanner sheet, whose callback, scanHandler, closes the sheet, pairs with the scanned code
 * and logs any failure. The manager's isConnectedChanged signal, together with show and hide
 * events, feeds updateRing, which starts or stops a looping rotation. paintEvent draws the symbol
 * green or blue and, only while paired, a gradient arc at the current rotation angle.
 */
#include "link/EditorLinkingButton.h"

#include "core/Logger.h"
#include "ui/IconMap.h"
#include "ui/Palette.h"
#include "link/CodeScanner.h"
#include "link/ConnectionError.h"
#include "link/FutureResult.h"

#include <QConicalGradient>
#include <QPainter>
#include <QVariantAnimation>

namespace quillmarsh {

namespace {

void logError(const QString& message) {
    Logger(QStringLiteral("Connection"))
        .error(message, {{QStringLiteral("showInConsole"), QStringLiteral("true")}});
}

// Turns a pairing error into a log line: each ConnectionError case gets its own prefix, and any
// other exception falls back to its generic description.
QString pairingFailure(std::exception_ptr error) {
    try {
        std::rethrow_exception(error);
    } catch (const ConnectionError& e) {
        switch (e.errorCase()) {
        case ConnectionError::Case::notConnected: return "not connected: " + e.message();
        case ConnectionError::Case::compilationNotReady: return "compilation not ready: " + e.message();
        default: return "failed to connect: " + e.message();
        }
    } catch (...) {
        return "failed to connect: " + linkErrorDescription(std::current_exception());
    }
}

} // namespace

// The URL source is called again on each tap, so each sheet gets a pairing URL for the time it
// opens.
EditorLinkingButton::EditorLinkingButton(ConnectionManager* connection, QWidget* parent)
    : QAbstractButton(parent), m_connection(connection), m_turn(new QVariantAnimation(this)),
      m_pairingURL([] { return ConnectionManager::pairingURL(); }) {
    setCursor(Qt::PointingHandCursor);
    setFocusPolicy(Qt::TabFocus);
    QFont symbolFont = font();
    symbolFont.setPixelSize(24);
    symbolFont.setBold(true);
    setFont(symbolFont);
    m_turn->setStartValue(0.0);
    m_turn->setEndValue(360.0);
    // One full turn every 2000 ms, repeated forever (loop count -1) at constant speed, which is
    // 180 degrees per second.
    m_turn->setDuration(2000);
    m_turn->setLoopCount(-1);
    m_turn->setEasingCurve(QEasingCurve::Linear);
    connect(m_turn, &QVariantAnimation::valueChanged, this, [this](const QVariant& v) {
        m_ringAngle = v.toReal();
        update();
    });
    connect(this, &QAbstractButton::clicked, this, &EditorLinkingButton::tap);
    // isConnectedChanged fires on every write, even with no change; the m_isAnimating guard in
    // updateRing keeps such repeats from restarting the turn.
    connect(connection, &ConnectionManager::isConnectedChanged, this, &EditorLinkingButton::updateRing);
    setToolTip(tr("Connect to the code editor"));
}

QSize EditorLinkingButton::sizeHint() const {
    // With the 24 px font set in the constructor, this gives a 32 by 32 hint.
    const int side = font().pixelSize() + 8;
    return {side, side};
}

void EditorLinkingButton::tap() {
    if (m_connection && m_connection->isConnected()) {
        m_connection->disconnect();
        return;
    }
    // A sheet is already open. The QPointer becomes null once that sheet is closed and deleted, so
    // a later tap can open another.
    if (m_scanner)
        return;
    m_scanner = new CodeScanner(m_pairingURL(), [this](std::exception_ptr error, const QString& code) {
        scanHandler(error, code);
    }, this);
    m_scanner->setAttribute(Qt::WA_DeleteOnClose);
    m_scanner->open();
}

void EditorLinkingButton::scanHandler(std::exception_ptr error, const QString& code) {
    // The sheet may already be gone; clearing the pointer lets a later tap open a new one.
    if (m_scanner) {
        m_scanner->close();
        m_scanner = nullptr;
    }
    if (error) {
        logError("failed to connect: " + linkErrorText(error));
        return;
    }
    if (!m_connection)
        return;
    // Because this button is the context, neither callback runs once the button is destroyed.
    onResult(m_connection->connect(code), this, [] {}, [](std::exception_ptr e) { logError(pairingFailure(e)); });
}

void EditorLinkingButton::updateRing() {
    // The ring turns only while the button is both visible and paired, so a hidden button does not
    // keep animating.
    const bool ringShown = isVisible() && m_connection && m_connection->isConnected();
    if (ringShown && !m_isAnimating) {
        m_isAnimating = true;
        m_ringAngle = 0;
        m_turn->start();
    } else if (!ringShown && m_isAnimating) {
        m_isAnimating = false;
        m_turn->stop();
        m_ringAngle = 0;
    }
    update();
}

void EditorLinkingButton::showEvent(QShowEvent* event) {
    QAbstractButton::showEvent(event);
    updateRing();
}

void EditorLinkingButton::hideEvent(QHideEvent* event) {
    QAbstractButton::hideEvent(event);
    updateRing();
}

void EditorLinkingButton::paintEvent(QPaintEvent*) {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    const bool connected = m_connection && m_connection->isConnected();
    const qreal side = font().pixelSize();
    const QRectF frame((width() - side) / 2.0, (height() - side) / 2.0, side, side);
    // The filled symbol sits a little inside its frame, so the ring shows around it.
    const qreal inset = side * 0.08;
    const QRectF symbol = frame.adjusted(inset, inset, -inset, -inset);
    IconMap::paint(&p, symbol, QStringLiteral("link.circle.fill"),
                   Palette::color(connected ? QStringLiteral("green") : QStringLiteral("blue")));
    if (!connected)
        return;
    // A three-quarter arc with an angular gradient, turning about the centre.
    p.translate(frame.center());
    p.rotate(m_ringAngle);
    QConicalGradient gradient(QPointF(0, 0), 0);
    gradient.setColorAt(0.0, Palette::color(QStringLiteral("UIBlockAnnotionIconColor")));
    gradient.setColorAt(1.0, Palette::color(QStringLiteral("green")));
    QPen pen(QBrush(gradient), 1, Qt::SolidLine, Qt::FlatCap, Qt::MiterJoin);
    pen.setMiterLimit(10);
    p.setPen(pen);
    p.setBrush(Qt::NoBrush);
    // Half a pixel in from the frame on each side, so the stroke of the 1 px pen stays inside the
    // frame; a 24 px side gives a 23 px ring.
    const QRectF ring(-side / 2.0 + 0.5, -side / 2.0 + 0.5, side - 1, side - 1);
    // Qt counts angles counter-clockwise in 1/16 degrees; the arc runs clockwise from 3 o'clock.
    p.drawArc(ring, 0, -270 * 16);
}

} // namespace quillmarsh
