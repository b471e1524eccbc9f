#pragma once

#include <QByteArray>
#include <QImage>
#include <QObject>
#include <QPointer>
#include <QSize>
#include <QUrl>
#include <functional>

class QNetworkReply;

namespace quillmarsh {

// A store cover fetched for the size it is shown at. The body is bounded as it
// arrives and decoded off the GUI thread by a reader that scales while it
// decodes, so a cover costs the pixels on screen, not the pixels it has.
// A body or picture past the bounds below is refused: the answer is a null image.
class CoverPicture : public QObject {
    Q_OBJECT
public:
    // A cover's body on the wire; cover pictures are a few hundred kilobytes.
    static constexpr qint64 maxBytes = 8 * 1024 * 1024;
    // The picture's own size: 6000 x 6000 pixels.
    static constexpr qint64 maxPixels = 36'000'000;

    using Handler = std::function<void(QImage)>;

    // Starts the fetch; `done` runs once on this object's (the GUI) thread,
    // unless the fetch is aborted or this object is destroyed first.
    CoverPicture(const QUrl& address, QSize shownSize, Handler done, QObject* parent = nullptr);
    ~CoverPicture() override;

    void abort();
    // The most body bytes held at once.
    qint64 peakBytesHeld() const { return m_peakHeld; }

    // Decodes to fit within `bounds` (never larger than the picture itself);
    // a null image when the bytes are no picture or it has more than maxPixels.
    // Any thread.
    static QImage decode(const QByteArray& bytes, QSize bounds);

private:
    void take();
    void finish();
    void answer(QImage image);

    QPointer<QNetworkReply> m_reply;
    QByteArray m_body;
    QSize m_shownSize;
    Handler m_done;
    qint64 m_peakHeld = 0;
    bool m_refused = false;
};

} // namespace quillmarsh
