/*
 * Checks how store covers are fetched, decoded and bounded. Helpers encode generated images into
 * bytes of a chosen format. HostOverride points the REST and image hosts at a local peer through
 * environment variables for as long as it lives. StreamingPeer serves a body without end and
 * counts the bytes it wrote, so a test can see when the client stopped taking them. The tests
 * cover several things: a cover is decoded at the size it is shown; CoverPicture::decode refuses
 * non-pictures, cut headers and pictures with too many pixels; a body past CoverPicture::maxBytes
 * is cut while it streams; and only pager cards on screen request their covers. Each test sets the
 * hosts before it shows a card, so the card's request reaches the peer.
 */
#include "support/GtestWait.h"
#include "support/ScriptedHttpPeer.h"

#include "online/CoverPicture.h"
#include "online/SnippetCenterViewModel.h"
#include "online/StorePayloads.h"
#include "store/SnippetCenterRecommendationView.h"
#include "store/SnippetRecommendedCard.h"

#include <QBuffer>
#include <QImageReader>
#include <QScopeGuard>
#include <QJsonDocument>
#include <QStackedWidget>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTest>

using namespace quillmarsh;
using namespace quillmarsh::test;

namespace {

// Saves the image through a QBuffer over the returned array, so the bytes are what Qt's writer for
// that format produces.
QByteArray encoded(const QImage& image, const char* format) {
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    image.save(&buffer, format);
    return bytes;
}

// One flat colour keeps the encoded file small while it still decodes to the full size, such as
// 2400x1600.
QByteArray picture(QSize size, const char* format) {
    QImage image(size, QImage::Format_RGB32);
    image.fill(Qt::darkCyan);
    return encoded(image, format);
}

// A picture of many pixels in few bytes: one bit each, all alike.
QByteArray vastPicture(QSize size) {
    // With one bit per pixel and every bit zero, PNG compresses hard: 8000x6000 is 48 million
    // pixels, yet the test below asserts the file stays under 64 KiB.
    QImage image(size, QImage::Format_Mono);
    image.fill(0);
    return encoded(image, "PNG");
}

// Points the image host (and the store's feeds) at a peer while alive.
class HostOverride {
public:
    // The image base is the REST base plus "/images/". The script in
    // OnlyCardsOnScreenFetchTheirCovers matches that prefix and strips its 8 characters with
    // mid(8).
    explicit HostOverride(const QString& base) {
        qputenv("QUILLMARSH_REST_URL", base.toUtf8());
        qputenv("QUILLMARSH_IMAGE_URL", (base + "/images/").toUtf8());
    }
    // Unsets both variables instead of restoring earlier values, so after each test they are
    // absent whatever they held before.
    ~HostOverride() {
        qunsetenv("QUILLMARSH_REST_URL");
        qunsetenv("QUILLMARSH_IMAGE_URL");
    }
};

// Answers every request with an endless body of `total` bytes, written as the
// client takes it; `declared` is sent as the length when set. Counts what went out.
class StreamingPeer : public QObject {
public:
    // Listening on port 0 lets the system choose a free port, which baseUrl reads back. The loop
    // drains every pending connection, because one newConnection signal can stand for several.
    StreamingPeer(qint64 total, std::optional<qint64> declared) : m_total(total), m_declared(declared) {
        m_server.listen(QHostAddress::LocalHost, 0);
        connect(&m_server, &QTcpServer::newConnection, this, [this] {
            while (QTcpSocket* socket = m_server.nextPendingConnection())
                serve(socket);
        });
    }
    QString baseUrl() const { return QStringLiteral("http://127.0.0.1:%1").arg(m_server.serverPort()); }
    qint64 sent() const { return m_sent; }
    qint64 total() const { return m_total; }

private:
    // Parenting the socket to the peer deletes it with the peer. The "answered" property keeps the
    // response to one per socket, however much request data arrives after the header's blank line.
    void serve(QTcpSocket* socket) {
        socket->setParent(this);
        connect(socket, &QTcpSocket::readyRead, socket, [this, socket] {
            if (!socket->readAll().contains("\r\n\r\n") || socket->property("answered").toBool())
                return;
            socket->setProperty("answered", true);
            QByteArray head = "HTTP/1.1 200 OK\r\nContent-Type: image/png\r\nConnection: close\r\n";
            // Without Content-Length, "Connection: close" leaves the end of the body to the close,
            // so the client cannot know the size ahead.
            if (m_declared)
                head += "Content-Length: " + QByteArray::number(*m_declared) + "\r\n";
            socket->write(head + "\r\n");
            more(socket);
        });
        // m_sent grows by what the socket reports written. more() runs only once the write buffer
        // is empty, so at most one chunk waits ahead of the client, and sent() follows how much
        // the client took.
        connect(socket, &QTcpSocket::bytesWritten, socket, [this, socket](qint64 written) {
            m_sent += written;
            if (socket->bytesToWrite() == 0)
                more(socket);
        });
    }
    // queued counts bytes written plus bytes still buffered. Chunks are up to 256 KiB, and the
    // last is the remainder up to total + 256, after which the socket closes. m_sent is shared by
    // every socket, so the limit covers their sum.
    void more(QTcpSocket* socket) {
        const qint64 queued = m_sent + socket->bytesToWrite();
        if (queued >= m_total + 256)
            return socket->disconnectFromHost();
        socket->write(QByteArray(int(qMin<qint64>(256 * 1024, m_total + 256 - queued)), 'x'));
    }

    QTcpServer m_server;
    qint64 m_total;
    std::optional<qint64> m_declared;
    qint64 m_sent = 0;
};

std::unique_ptr<SnippetRecommendedCard> shownCard(QSize size) {
    auto card = std::make_unique<SnippetRecommendedCard>(QStringLiteral("cover"), QStringLiteral("photo"),
                                                         QStringLiteral("T"), QStringLiteral("D"), QStringLiteral("k"));
    card->resize(size);
    card->show();
    return card;
}

} // namespace

// A 2400x1600 source (3:2) goes into a card of 500x420, once as JPEG and once as PNG.
TEST(CoverPicture, ACoverIsDecodedAtTheSizeItIsShown) {
    for (const char* format : {"JPEG", "PNG"}) {
        SCOPED_TRACE(format);
        const QByteArray body = picture(QSize(2400, 1600), format);
        ScriptedHttpPeer peer([&](const ScriptedHttpPeer::Request&) {
            return ScriptedHttpPeer::Response{200, body, "image/png"};
        });
        HostOverride host(peer.baseUrl());
        auto card = shownCard(QSize(500, 420));
        WAIT_EQ(card->coverPhase(), QString("image"));
        // The bound is the stacked widget's size in device pixels, so on a 2x screen the area and
        // the allowed decode size double.
        const QSize area = card->findChild<QStackedWidget*>()->size() * card->devicePixelRatioF();
        const QSize decoded = card->decodedCoverSize();
        // For an area of 480x300, a 3:2 fit gives 450x300: the height fills the area and the width
        // stays inside it. The 1-pixel slack below allows for rounding.
        EXPECT_LE(decoded.width(), area.width());
        EXPECT_LE(decoded.height(), area.height());
        // Fitted, not shrunk past the area: one side fills it.
        EXPECT_TRUE(decoded.width() >= area.width() - 1 || decoded.height() >= area.height() - 1)
            << decoded.width() << "x" << decoded.height();
    }
}

TEST(CoverPicture, DecodingFitsTheBoundsAndRefusesWhatIsNoPictureOrTooVast) {
    struct Case {
        const char* name;
        QByteArray bytes;
        QSize bounds;
        QSize expected; // invalid: refused
    };
    // Worked cases: 1200x600 into 300x300 scales by 0.25 to 300x150; 64x40 is not enlarged. The
    // 8000x6000 picture is refused even though the bounds are small, so the refusal comes from the
    // source's pixel count. 4096 'x' bytes and the first 20 bytes of a PNG are not readable
    // pictures.
    const QList<Case> cases{
        {"shrunk to fit", picture(QSize(1200, 600), "JPEG"), QSize(300, 300), QSize(300, 150)},
        {"smaller than the bounds", picture(QSize(64, 40), "PNG"), QSize(300, 300), QSize(64, 40)},
        {"past the pixel bound", vastPicture(QSize(8000, 6000)), QSize(300, 300), QSize()},
        {"no picture", QByteArray(4096, 'x'), QSize(300, 300), QSize()},
        {"a cut picture header", picture(QSize(64, 40), "PNG").left(20), QSize(300, 300), QSize()},
    };
    for (const Case& c : cases) {
        const QImage image = CoverPicture::decode(c.bytes, c.bounds);
        // An invalid expected size marks a case that decode must refuse with a null image.
        if (c.expected.isValid())
            EXPECT_EQ(image.size(), c.expected) << c.name;
        else
            EXPECT_TRUE(image.isNull()) << c.name;
    }
}

TEST(CoverPicture, ACoverPastTheBoundsShowsAsNoCover) {
    // The application raises the readers' own limit once a photo is picked.
    const int readerLimit = QImageReader::allocationLimit();
    // Raising Qt's own reader limit keeps Qt from refusing the picture first, so the failure
    // checked below comes from the cover's pixel bound.
    QImageReader::setAllocationLimit(1024);
    // The guard restores the earlier limit at scope exit, even when an ASSERT returns early, so
    // later tests see the usual limit.
    const auto restore = qScopeGuard([readerLimit] { QImageReader::setAllocationLimit(readerLimit); });
    // A picture of more pixels than a cover may have, in a few kilobytes.
    const QByteArray vast = vastPicture(QSize(8000, 6000));
    // Keeping the file far under the byte bound proves it is the pixel count, not the size in
    // bytes, that turns the card to "retry".
    ASSERT_LT(vast.size(), 64 * 1024);
    ScriptedHttpPeer peer([&](const ScriptedHttpPeer::Request&) {
        return ScriptedHttpPeer::Response{200, vast, "image/png"};
    });
    HostOverride host(peer.baseUrl());
    auto card = shownCard(QSize(500, 420));
    WAIT_EQ(card->coverPhase(), QString("retry"));
    EXPECT_EQ(card->status(), SnippetRecommendedCard::LoadingStatus::failure);
    EXPECT_TRUE(card->decodedCoverSize().isEmpty());
}

TEST(CoverPicture, ABodyPastTheByteBoundIsCutAsItArrives) {
    // The body is eight times the cover byte bound. The check below that less than half of it went
    // out shows the client stopped early.
    const qint64 total = 8 * CoverPicture::maxBytes;
    struct Case {
        const char* name;
        std::optional<qint64> declared;
    };
    // One case sends no length and the other declares 1 GiB. With either, the client must stop
    // reading once the byte bound is passed.
    for (const Case& c : {Case{"no length", std::nullopt}, Case{"a declared length", qint64(1) << 30}}) {
        SCOPED_TRACE(c.name);
        StreamingPeer peer(total, c.declared);
        HostOverride host(peer.baseUrl());
        auto card = shownCard(QSize(500, 420));
        WAIT_EQ(card->coverPhase(), QString("retry"));
        // The client stopped taking it long before its end.
        EXPECT_LT(peer.sent(), total / 2);
    }
}

TEST(CoverPicture, OnlyCardsOnScreenFetchTheirCovers) {
    const QByteArray cover = picture(QSize(64, 40), "PNG");
    // Twenty recommendation rows, each naming its own cover "cover-i", so each image request shows
    // which card sent it.
    QByteArrayList rows;
    for (int i = 0; i < 20; ++i)
        rows << QJsonDocument(QuillMarshProgramRecommendationResponseDataPayload{
                                  QString("r%1").arg(i), "P", "T", "D", "photo", "A", "K", QString("cover-%1").arg(i),
                                  "c", "u"}
                                  .toJson()
                                  .toObject())
                    .toJson(QJsonDocument::Compact);
    QStringList covers;
    ScriptedHttpPeer peer([&](const ScriptedHttpPeer::Request& r) {
        if (r.path().startsWith("/images/")) {
            // path().mid(8) drops "/images/", leaving the cover's name.
            covers << r.path().mid(8);
            return ScriptedHttpPeer::Response{200, cover, "image/png"};
        }
        // Every request that is not for an image gets the same list of all twenty rows.
        return ScriptedHttpPeer::Response::json(R"({"code":200,"data":[)" + rows.join(',') + "]}");
    });
    HostOverride host(peer.baseUrl());
    SnippetCenterViewModel model;
    SnippetCenterRecommendationView pager(&model);
    pager.resize(900, 640);
    pager.show();
    model.fetchRecommendations();
    WAIT_EQ(pager.pageCount(), 20);
    // The page shown and the edge of the next one.
    WAIT_FOR(pager.card(0)->coverPhase() == "image" && pager.card(1)->coverPhase() == "image");
    // The two fetches may end in either order, so the names are sorted before the comparison.
    covers.sort();
    EXPECT_EQ(covers, (QStringList{"cover-0", "cover-1"}));
    // One Right key moves the pager a page. Card 2 then comes to the edge and fetches its cover; a
    // count of 3 shows cards 0 and 1 were not fetched again.
    QTest::keyClick(&pager, Qt::Key_Right);
    WAIT_EQ(pager.card(2)->coverPhase(), QString("image"));
    EXPECT_EQ(covers.size(), 3);
    // Card 19 never came near the screen, so it stays "loading" without a request.
    EXPECT_EQ(pager.card(19)->coverPhase(), QString("loading"));
}
