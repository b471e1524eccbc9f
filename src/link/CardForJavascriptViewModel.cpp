/*
 * Polls the editor link for a finished compilation and pulls it back for the JavaScript card.
 * startListening and stopListening own one QTimer whose ticks call poll; poll skips while an
 * update runs, or until the link has applied a tick started after the last deletion, and otherwise
 * runs downloadCodeAndCallback. That chain downloads the pack, downloads the result, reads both
 * files, and deletes the result on the extension; on success it keeps both as held code and pack,
 * records the time and calls the callback. An Update object shared by every step carries the
 * promise and the temporary paths through the chain.
 */
#include "link/CardForJavascriptViewModel.h"

#include "core/Logger.h"
#include "core/StandardOutput.h"
#include "link/ConnectionError.h"
#include "link/FutureResult.h"

#include <QFile>
#include <QPromise>
#include <QTimer>
#include <QUrl>
#include <memory>

namespace quillmarsh {

namespace {

const QString label = QStringLiteral("JSEdit");
const LogMetadata console{{QStringLiteral("showInConsole"), QStringLiteral("true")}};

QString bytesText(const QByteArray& data) {
    return QStringLiteral("%1 bytes").arg(data.size());
}

QString locationText(const QString& path) {
    return QUrl::fromLocalFile(path).toString();
}

// The state of one update, shared by its steps.
struct Update {
    QPromise<bool> promise;
    QString packPath;
    QString resultPath;

    // Runs once the last step holding the update is gone, so files left by a failed step are
    // removed; paths already taken were blanked by std::exchange and are skipped.
    ~Update() {
        if (!packPath.isEmpty())
            QFile::remove(packPath);
        if (!resultPath.isEmpty())
            QFile::remove(resultPath);
    }
    // Each exit of the chain reports through here: the future yields false on failure and never
    // carries an exception.
    void finish(bool completed) {
        promise.addResult(completed);
        promise.finish();
    }
};

} // namespace

CardForJavascriptViewModel::CardForJavascriptViewModel(ConnectionManager* connection, QObject* parent,
                                                       std::chrono::milliseconds interval)
    : QObject(parent), m_connection(connection), m_interval(interval) {}

CardForJavascriptViewModel* CardForJavascriptViewModel::shared() {
    // Created on the first call, without a parent, and never deleted.
    static CardForJavascriptViewModel* instance = new CardForJavascriptViewModel;
    return instance;
}

bool CardForJavascriptViewModel::isListening() const {
    // m_timer is a QPointer, so a timer that has been deleted reads as not listening.
    return m_timer && m_timer->isActive();
}

void CardForJavascriptViewModel::startListening() {
    Logger(label).info(QStringLiteral("start listening"));
    // A restart replaces the timer rather than adding a second one; deleteLater keeps the old one
    // valid if this runs inside its own timeout.
    if (m_timer) {
        m_timer->stop();
        m_timer->deleteLater();
    }
    m_timer = new QTimer(this);
    m_timer->setInterval(m_interval);
    connect(m_timer, &QTimer::timeout, this, &CardForJavascriptViewModel::poll);
    m_timer->start();
}

void CardForJavascriptViewModel::stopListening() {
    Logger(label).info(QStringLiteral("stop listening"));
    if (m_timer) {
        Logger(label).info(QStringLiteral("timer found, invalidating"));
        m_timer->stop();
        m_timer->deleteLater();
    }
    m_timer = nullptr;
    // Code pulled but not saved is therefore lost when the listening card hides.
    m_holdingCode.reset();
    m_holdingCodePack.reset();
}

void CardForJavascriptViewModel::poll() {
    // m_updating keeps ticks from starting a second update while one may still be running when the
    // next tick fires.
    if (!m_connection || !m_connection->compilationResultReady() || m_updating)
        return;
    // Example: the deletion finished after tick 7 had started, so m_refreshAfterTick is 7; a ready
    // flag applied from tick 7 may predate the deletion and is ignored until tick 8 or later is
    // applied.
    if (m_refreshAfterTick && m_connection->appliedTick() <= *m_refreshAfterTick)
        return;
    m_refreshAfterTick.reset();
    m_updating = true;
    // The continuation runs in this object's context and clears the flag whether or not the update
    // completed.
    downloadCodeAndCallback().then(this, [this](bool completed) {
        m_updating = false;
        if (completed)
            Logger(label).info(QStringLiteral("update completed"), console);
    });
}

QFuture<bool> CardForJavascriptViewModel::downloadCodeAndCallback() {
    auto update = std::make_shared<Update>();
    update->promise.start();
    QFuture<bool> future = update->promise.future();
    // Every step's failure path goes here; each copy of the lambda keeps the update alive until
    // the last handler has run.
    auto fail = [update](std::exception_ptr error) {
        Logger(label).error("fail to update: " + linkErrorText(error), console);
        update->finish(false);
    };
    if (!m_connection) {
        fail(std::make_exception_ptr(ConnectionError::notConnected(QStringLiteral("no connection"))));
        return future;
    }
    StandardOutput::printLine(QStringLiteral("update start"));
    ConnectionManager* connection = m_connection;
    onResult(connection->downloadCodePack(), this, [this, connection, update, fail](QString packPath) {
        update->packPath = packPath;
        onResult(connection->downloadCompilationResult(), this, [this, connection, update, fail](QString resultPath) {
            update->resultPath = resultPath;
            StandardOutput::printLine("packUrl: " + locationText(update->packPath) + ", resultUrl: " +
                                      locationText(resultPath));
            QByteArray pack;
            QByteArray result;
            try {
                // std::exchange blanks the path before takeDownload, which removes the file
                // itself, so Update's destructor does not remove it a second time.
                pack = ConnectionManager::takeDownload(std::exchange(update->packPath, QString()), QStringLiteral("code pack"));
                result = ConnectionManager::takeDownload(std::exchange(update->resultPath, QString()),
                                                         QStringLiteral("compilation result"));
            } catch (...) {
                fail(std::current_exception());
                return;
            }
            // Held only once both files were read without error; a failed read leaves the previous
            // holdings as they were.
            m_holdingCode = result;
            m_holdingCodePack = pack;
            StandardOutput::printLine("result " + bytesText(result));
            StandardOutput::printLine("load complete " + bytesText(result) + ' ' + bytesText(pack));
            // The result is deleted on the extension after it is held; if the deletion fails, the
            // code stays held but the callback is not called and the update yields false.
            onResult(connection->deleteCompilationResult(), this, [this, connection, update] {
                StandardOutput::printLine(QStringLiteral("delete complete"));
                // The number of the last tick started so far; poll waits until a later tick has
                // been applied.
                m_refreshAfterTick = connection->startedTicks();
                m_lastUpdate = QDateTime::currentDateTime();
                if (m_callback)
                    m_callback();
                update->finish(true);
            }, fail);
        }, fail);
    }, fail);
    return future;
}

} // namespace quillmarsh
