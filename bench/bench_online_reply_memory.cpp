// Memory a store feed reply costs the client: its peak above what the process
// held before, and what it still holds afterwards, for a page the store sends
// and for replies far past what a page can be, with the bound a feed has and
// with the bound lifted (how every reply was read before it had one). The
// replies come from python3's http.server in a process of their own, so that
// the sending side's buffers are not counted.

#include "LocalHttpServer.h"
#include "ProcessMemory.h"
#include "online/AuthenticationViewModel.h"
#include "online/RequestRoutines.h"
#include "online/StorePayloads.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QProcess>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QTest>
#include <cstdio>
#include <limits>
#include <malloc.h>

using namespace quillmarsh;

namespace {

// A valid feed page of about `bytes`: rows with long descriptions.
void writeFeed(const QString& path, qint64 bytes) {
    const QByteArray row = R"({"programUuid":"u","programTitle":"t","programDescription":")" + QByteArray(60000, 'd') +
                           R"(","programIcon":"i","programDownloadKey":"k","programAuthor":"a","createAt":"c","updateAt":"u"})";
    QFile file(path);
    file.open(QIODevice::WriteOnly);
    file.write(R"({"code":200,"data":[)");
    file.write(row);
    for (qint64 written = row.size(); written + row.size() < bytes; written += row.size() + 1)
        file.write("," + row);
    file.write("]}");
}

void measure(const QString& url, const char* name, qint64 maxBytes, const char* boundName) {
    malloc_trim(0);
    bench::resetPeak();
    const quint64 before = bench::statusBytes("VmRSS:");
    auto reply = RequestRoutines::getJSON<QuillMarshProgramResponsePayload>(url, QStringLiteral("GET"), maxBytes);
    QString outcome = QStringLiteral("no answer within 10 minutes");
    if (!QTest::qWaitFor([&] { return reply.isFinished(); }, 600000)) {
        std::printf("%-18s bound %-9s %s\n", name, boundName, outcome.toUtf8().constData());
        return;
    }
    try {
        outcome = QStringLiteral("%1 rows").arg(reply.result().data->size());
    } catch (const std::exception& error) {
        outcome = QString::fromUtf8(error.what());
    }
    reply = {};
    const quint64 peak = bench::statusBytes("VmHWM:");
    malloc_trim(0);
    const quint64 after = bench::statusBytes("VmRSS:");
    const auto mib = [](quint64 bytes, quint64 base) { return bytes > base ? double(bytes - base) / (1 << 20) : 0.0; };
    std::printf("%-18s bound %-9s peak +%7.1f MiB, held afterwards +%6.1f MiB: %s\n", name, boundName,
                mib(peak, before), mib(after, before), outcome.left(60).toUtf8().constData());
}

} // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    // Signed in, so that no signed-out token needs a client key.
    AuthenticationViewModel::shared().setSession(QuillMarshAuthSession{
        QStringLiteral("bench"), {QStringLiteral("bench"), QStringLiteral("bench@example.com"), {}, {}, true}});
    QTemporaryDir dir;
    const struct {
        const char* name;
        qint64 bytes;
    } feeds[] = {{"page of 4 MiB", 4ll << 20}, {"reply of 128 MiB", 128ll << 20}, {"reply of 512 MiB", 512ll << 20}};
    for (const auto& feed : feeds)
        writeFeed(dir.filePath(QString::number(feed.bytes)), feed.bytes);
    QProcess server;
    const QString base = bench::startHttpServer(server, dir.path());
    if (base.isEmpty()) {
        std::fprintf(stderr, "the local HTTP server did not start\n");
        return 1;
    }
    for (const auto& feed : feeds) {
        const QString url = base + QString::number(feed.bytes);
        measure(url, feed.name, ReplyBytes::listing, "8 MiB");
        measure(url, feed.name, std::numeric_limits<qint64>::max(), "lifted");
    }
    server.kill();
    server.waitForFinished();
    return 0;
}
