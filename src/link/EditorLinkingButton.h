#pragma once

#include "link/CodeScanner.h"
#include "link/ConnectionManager.h"

#include <QAbstractButton>
#include <QPointer>
#include <exception>
#include <functional>
#include <optional>

class QVariantAnimation;

namespace quillmarsh {



// The link symbol of a JavaScript block's card: blue while unpaired (a click
// opens the pairing sheet, which pairs), green with a turning ring while
// paired (a click unpairs).
class EditorLinkingButton : public QAbstractButton {
    Q_OBJECT
public:
    explicit EditorLinkingButton(ConnectionManager* connection = ConnectionManager::shared(),
                                 QWidget* parent = nullptr);

    ConnectionManager* connectionManager() const { return m_connection; }
    bool isAnimating() const { return m_isAnimating; }
    bool isShowingScanner() const { return m_scanner != nullptr; }
    CodeScanner* scanner() const { return m_scanner; }
    std::optional<QString> scannedCode() const { return m_scannedCode; }
    // The ring's current rotation in degrees.
    qreal ringAngle() const { return m_ringAngle; }
    // Where the pairing sheet takes its URL from (the extension's fixed port by default).
    void setPairingURLSource(std::function<QString()> source) { m_pairingURL = std::move(source); }

    // What the pairing sheet calls back with: closes it, then pairs.
    void scanHandler(std::exception_ptr error, const QString& code);

    QSize sizeHint() const override;

protected:
    void paintEvent(QPaintEvent* event) override;
    void showEvent(QShowEvent* event) override;
    void hideEvent(QHideEvent* event) override;

private:
    void tap();
    void updateRing();

    QPointer<ConnectionManager> m_connection;
    bool m_isAnimating = false;
    QPointer<CodeScanner> m_scanner;
    std::optional<QString> m_scannedCode;
    qreal m_ringAngle = 0;
    QVariantAnimation* m_turn;
    std::function<QString()> m_pairingURL;
};

} // namespace quillmarsh
