#pragma once

#include "link/ConnectionManager.h"

#include <QByteArray>
#include <QDateTime>
#include <QObject>
#include <QPointer>
#include <chrono>
#include <functional>
#include <optional>

class QTimer;

namespace quillmarsh {

// Pulls edited code back from the code editor extension while a JavaScript
// block's card is on screen: every poll interval, when the link reports a
// compilation result, it downloads the code pack and the compilation result,
// holds both for the card and deletes the result on the extension. Lives on
// the GUI thread; the held values are written there only.
class CardForJavascriptViewModel : public QObject {
    Q_OBJECT
public:
    static constexpr std::chrono::milliseconds pollInterval{2000};

    explicit CardForJavascriptViewModel(ConnectionManager* connection = ConnectionManager::shared(),
                                        QObject* parent = nullptr, std::chrono::milliseconds interval = pollInterval);

    // The process-wide poller shared by every card, created on first use.
    static CardForJavascriptViewModel* shared();

    ConnectionManager* connection() const { return m_connection; }
    std::optional<QDateTime> lastUpdate() const { return m_lastUpdate; }
    std::optional<QByteArray> holdingCode() const { return m_holdingCode; }
    std::optional<QByteArray> holdingCodePack() const { return m_holdingCodePack; }
    void setHoldingCode(std::optional<QByteArray> code) { m_holdingCode = std::move(code); }
    void setHoldingCodePack(std::optional<QByteArray> pack) { m_holdingCodePack = std::move(pack); }
    // Called after each completed update.
    void setCallback(std::function<void()> callback) { m_callback = std::move(callback); }
    bool isListening() const;
    bool isUpdating() const { return m_updating; }

    void startListening();
    // Stops polling and drops the held code and pack; an update under way still
    // completes and holds what it pulled.
    void stopListening();
    // One update; never fails towards the caller (failures are logged). The
    // future yields whether the update completed.
    QFuture<bool> downloadCodeAndCallback();

private:
    void poll();

    QPointer<ConnectionManager> m_connection;
    std::optional<QDateTime> m_lastUpdate;
    QPointer<QTimer> m_timer;
    std::optional<QByteArray> m_holdingCode;
    std::optional<QByteArray> m_holdingCodePack;
    std::function<void()> m_callback;
    std::chrono::milliseconds m_interval;
    bool m_updating = false;
    // After a deletion the link's flag reads true until a tick that started
    // after it has been applied.
    std::optional<quint64> m_refreshAfterTick;
};

} // namespace quillmarsh
