// How long the window's thread stands still, and what the process holds, for
// the two screens whose work once grew with what they hold rather than what
// they show: a fresh assistant reply of 64 KiB, 1 MiB and 16 MiB of text (in
// lines of about 80 characters, or one paragraph), laid out in the transcript
// and then opened on its detail page; and the store's recommendations with 1
// and 20 covers of 5600 x 5600 pixels (JPEG and PNG) served from 127.0.0.1.
// The stand-still is the longest gap between the ticks of a 5 ms timer on the
// window's thread; memory is the resident size after, and the peak during, each case.
// Usage: bench_window_stalls_chat_covers [chat KIB...] [covers COUNT...]
#include "ProcessMemory.h"
#include "support/ProseText.h"
#include "support/ScriptedHttpPeer.h"

#include "chat/ChatMessage.h"
#include "chat/ChatModel.h"
#include "chat/ChatTranscript.h"
#include "chat/DetailMessageView.h"
#include "online/SnippetCenterViewModel.h"
#include "online/StorePayloads.h"
#include "store/SnippetCenterRecommendationView.h"
#include "store/SnippetRecommendedCard.h"

#include <QApplication>
#include <QBuffer>
#include <QElapsedTimer>
#include <QImage>
#include <QJsonDocument>
#include <QLinearGradient>
#include <QPainter>
#include <QTimer>
#include <cstdio>
#include <functional>

using namespace quillmarsh;
using namespace quillmarsh::bench;

namespace {

// The longest gap between ticks of a fast timer on this thread.
class StallProbe {
public:
    StallProbe() {
        QObject::connect(&m_timer, &QTimer::timeout, [this] {
            m_longest = qMax(m_longest, m_since.restart());
        });
        m_timer.start(5);
        m_since.start();
    }
    qint64 longestMs() const { return m_longest; }

private:
    QTimer m_timer;
    QElapsedTimer m_since;
    qint64 m_longest = 0;
};

// Runs the event loop until `done` holds, then `tailMs` more; false past `limitMs`.
bool runUntil(const std::function<bool()>& done, int tailMs, int limitMs = 600000) {
    QElapsedTimer clock;
    clock.start();
    while (!done()) {
        if (clock.elapsed() > limitMs)
            return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    }
    QElapsedTimer tail;
    tail.start();
    while (tail.elapsed() < tailMs)
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    return true;
}

double mib(quint64 bytes) { return double(bytes) / (1024.0 * 1024.0); }

void chatCase(qsizetype kib, bool lineBreaks) {
    const QString text = test::proseText(kib * 1024, lineBreaks);
    ChatModel model;
    ChatTranscript transcript(model);
    transcript.resize(1366, 768);
    transcript.show();
    runUntil([] { return true; }, 100);
    resetPeak();
    qint64 replyStall = 0;
    bool settled = false;
    {
        StallProbe probe;
        model.setMessages({{MessageUser::assistant(), QStringLiteral("R"), QStringLiteral("P"), QStringLiteral("C"),
                            QDateTime::currentDateTimeUtc(), ChatMessageType::markdown(text)}});
        settled = runUntil([&] { return !transcript.rows().isEmpty(); }, 500);
        replyStall = probe.longestMs();
    }
    const quint64 afterReply = statusBytes("VmRSS:");
    qint64 detailStall = 0;
    {
        StallProbe probe;
        DetailMessageView detail(std::nullopt, std::nullopt, text, QDateTime::currentDateTimeUtc());
        detail.resize(1366, 768);
        detail.show();
        runUntil([] { return true; }, 500);
        detailStall = probe.longestMs();
    }
    std::printf("reply %6lld KiB %-13s  stand-still: reply %7lld ms, detail page %7lld ms  memory: %7.1f MiB "
                "(peak %7.1f MiB)%s\n",
                (long long)kib, lineBreaks ? "(lines)" : "(1 paragraph)", (long long)replyStall,
                (long long)detailStall, mib(afterReply), mib(statusBytes("VmHWM:")), settled ? "" : " UNSETTLED");
    std::fflush(stdout);
}

QByteArray bigCover(const char* format) {
    QImage image(5600, 5600, QImage::Format_RGB32);
    QPainter painter(&image);
    QLinearGradient gradient(0, 0, 5600, 5600);
    gradient.setColorAt(0, Qt::darkCyan);
    gradient.setColorAt(1, Qt::darkMagenta);
    painter.fillRect(image.rect(), gradient);
    painter.end();
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    image.save(&buffer, format, 60);
    return bytes;
}

void coversCase(int count, const char* format, const QByteArray& cover) {
    QByteArrayList rows;
    for (int i = 0; i < count; ++i)
        rows << QJsonDocument(QuillMarshProgramRecommendationResponseDataPayload{
                                  QStringLiteral("r%1").arg(i), "P", "T", "D", "photo", "A", "K",
                                  QStringLiteral("cover-%1").arg(i), "c", "u"}
                                  .toJson()
                                  .toObject())
                    .toJson(QJsonDocument::Compact);
    int served = 0;
    test::ScriptedHttpPeer peer([&](const test::ScriptedHttpPeer::Request& r) {
        if (r.path().startsWith("/images/")) {
            ++served;
            return test::ScriptedHttpPeer::Response{200, cover, "image/jpeg"};
        }
        return test::ScriptedHttpPeer::Response::json(R"({"code":200,"data":[)" + rows.join(',') + "]}");
    });
    qputenv("QUILLMARSH_REST_URL", peer.baseUrl().toUtf8());
    qputenv("QUILLMARSH_IMAGE_URL", (peer.baseUrl() + "/images/").toUtf8());
    const quint64 before = statusBytes("VmRSS:");
    resetPeak();
    SnippetCenterViewModel model;
    SnippetCenterRecommendationView pager(&model);
    pager.resize(1366, 700);
    pager.show();
    StallProbe probe;
    model.fetchRecommendations();
    // Until the page shown has its cover and no card's cover is still on its way.
    const bool settled = runUntil(
        [&] {
            if (pager.pageCount() != count || pager.card(0)->coverPhase() == "loading")
                return false;
            return true;
        },
        3000);
    std::printf("covers %2d %-4s (%6.0f KiB each)  stand-still %7lld ms  memory: +%7.1f MiB (peak +%7.1f MiB)  "
                "covers fetched %d  first %s%s\n",
                count, format, cover.size() / 1024.0, (long long)probe.longestMs(), mib(statusBytes("VmRSS:") - before),
                mib(statusBytes("VmHWM:") - before), served, qPrintable(pager.card(0)->coverPhase()),
                settled ? "" : " UNSETTLED");
    std::fflush(stdout);
}

} // namespace

int main(int argc, char** argv) {
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    QList<qsizetype> kibs;
    QList<int> counts;
    QByteArray mode;
    for (int i = 1; i < argc; ++i) {
        const QByteArray arg(argv[i]);
        if (arg == "chat" || arg == "covers")
            mode = arg;
        else if (mode == "chat")
            kibs << arg.toLongLong();
        else if (mode == "covers")
            counts << arg.toInt();
    }
    if (argc == 1) {
        kibs = {64, 1024, 16384};
        counts = {1, 20};
    }
    for (qsizetype kib : kibs)
        for (bool lineBreaks : {true, false})
            chatCase(kib, lineBreaks);
    if (!counts.isEmpty()) {
        for (const char* format : {"JPEG", "PNG"}) {
            const QByteArray cover = bigCover(format);
            for (int count : counts)
                coversCase(count, format, cover);
        }
    }
    return 0;
}
