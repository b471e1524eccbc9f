#include "online/CoverPicture.h"

#include "core/Post.h"
#include "online/OnlineSettings.h"
#include "online/RequestRoutines.h"

#include <QBuffer>
#include <QCoreApplication>
#include <QImageReader>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QThreadPool>

namespace quillmarsh {

namespace {

// Two decodes at a time: a reader that cannot scale while it decodes holds the
// whole picture for a moment, and a store home asks for many covers at once.
QThreadPool& decodePool() {
    static QThreadPool* pool = [] {
        auto* p = new QThreadPool;
        p->setMaxThreadCount(2);
        return p;
    }();
    return *pool;
}

} // namespace

CoverPicture::CoverPicture(const QUrl& address, QSize shownSize, Handler done, QObject* parent)
    : QObject(parent), m_shownSize(shownSize), m_done(std::move(done)) {
    QNetworkRequest request(address);
    request.setTransferTimeout(OnlineSettings::transferTimeoutMs());
    QNetworkReply* reply = RequestRoutines::networkManager().get(request);
    m_reply = reply;
    // Drained as it arrives, so the reply's own buffer never holds the body.
    connect(reply, &QNetworkReply::metaDataChanged, this, [this, reply] {
        const QVariant length = reply->header(QNetworkRequest::ContentLengthHeader);
        if (length.isValid() && length.toLongLong() > maxBytes) {
            m_refused = true;
            reply->abort();
        }
    });
    connect(reply, &QNetworkReply::readyRead, this, &CoverPicture::take);
    connect(reply, &QNetworkReply::finished, this, &CoverPicture::finish);
}

CoverPicture::~CoverPicture() { abort(); }

void CoverPicture::abort() {
    m_done = nullptr;
    if (QNetworkReply* reply = m_reply) {
        m_reply = nullptr;
        reply->disconnect(this);
        reply->abort();
        reply->deleteLater();
    }
}

void CoverPicture::take() {
    QNetworkReply* reply = m_reply;
    if (!reply || m_refused)
        return;
    const qint64 room = maxBytes - m_body.size();
    if (reply->bytesAvailable() > room) {
        m_refused = true;
        m_body.clear();
        reply->abort();
        return;
    }
    m_body += reply->readAll();
    m_peakHeld = qMax(m_peakHeld, qint64(m_body.size()));
}

void CoverPicture::finish() {
    QNetworkReply* reply = m_reply;
    if (!reply)
        return;
    take();
    m_reply = nullptr;
    reply->deleteLater();
    const int status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
    if (m_refused || reply->error() != QNetworkReply::NoError || status != 200)
        return answer(QImage());
    QPointer<CoverPicture> self(this);
    decodePool().start([self, bytes = std::exchange(m_body, {}), bounds = m_shownSize] {
        QImage image = decode(bytes, bounds);
        // A cover that went away meanwhile, or an application that is ending, takes no answer.
        if (QCoreApplication* app = QCoreApplication::instance())
            post(app, [self, image = std::move(image)] {
                if (self)
                    self->answer(image);
            });
    });
}

void CoverPicture::answer(QImage image) {
    if (Handler done = std::exchange(m_done, nullptr))
        done(std::move(image));
}

QImage CoverPicture::decode(const QByteArray& bytes, QSize bounds) {
    QBuffer buffer;
    buffer.setData(bytes);
    if (!buffer.open(QIODevice::ReadOnly))
        return {};
    QImageReader reader(&buffer);
    const QSize size = reader.size();
    // A reader that cannot tell the size before decoding is not trusted with it.
    if (!size.isValid() || size.isEmpty() || qint64(size.width()) * size.height() > maxPixels)
        return {};
    if (bounds.isValid() && !bounds.isEmpty() && (size.width() > bounds.width() || size.height() > bounds.height()))
        reader.setScaledSize(size.scaled(bounds, Qt::KeepAspectRatio).expandedTo(QSize(1, 1)));
    return reader.read();
}

} // namespace quillmarsh
