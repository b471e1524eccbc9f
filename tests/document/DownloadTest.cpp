/*
 * Tests how CommonUtility::downloadAndSaveFile, and once downloadFromURLtoDestURL, fetch a file
 * from a local HTTP peer or copy a local file to a destination URL. The tests check the saved
 * bytes and progress fractions, the case and message of each failure, and cancelling through the
 * DownloadTask handed to a callback. They also cover refusals from a declared length, a size
 * bound, the disk's room or a ModelLimits head check, and local items that are not regular files.
 * Most calls run off the GUI thread through offGui, because the peers answer on that thread's
 * event loop. leftovers then shows whether a temporary part stayed beside the destination.
 */
#include "DocumentTestSupport.h"

#include "core/CommonUtility.h"
#include "core/FileDescriptor.h"
#include "core/ModelLimits.h"
#include "core/NetworkThread.h"
#include "core/ProcessingInfo.h"
#include "support/LogCapture.h"

#include <QFileInfo>
#include <QLocalServer>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QTemporaryDir>
#include <QScopeGuard>
#include <condition_variable>
#include <cstring>
#include <sys/mount.h>
#include <sys/statvfs.h>

using namespace quillmarsh;
using namespace quillmarsh::test;

namespace {

// Each test gets a fresh destination folder and a separate folder for local sources, so sources
// never count as leftovers. It also gets a ModelServer whose routes answer on the GUI thread's
// event loop.
class DownloadTest : public ::testing::Test {
protected:
    // The destination is handed to the download as a file URL string; destinationPath gives the
    // same place as a local path for reading it back.
    QString destination(const QString& name = QStringLiteral("out.bin")) const {
        return QUrl::fromLocalFile(m_dir.filePath(name)).toString();
    }
    QString destinationPath(const QString& name = QStringLiteral("out.bin")) const { return m_dir.filePath(name); }
    // Files the download left in the folder besides the destination (temporary parts).
    QStringList leftovers() const {
        // Hidden files are listed too, so a dot-named temporary part is caught. After a success
        // only out.bin may remain; after a failure with no earlier file, nothing may.
        return QDir(m_dir.path()).entryList(QDir::Files | QDir::Hidden | QDir::NoDotAndDotDot);
    }

    QTemporaryDir m_dir;
    QTemporaryDir m_sources; // local files to copy, apart from the destination's folder
    ModelServer m_server;
};

TEST_F(DownloadTest, SavesTheBodyReportsProgressMoreThanOnceAndLogsTheSuccess) {
    LogCapture capture;
    // The 8 MiB body is large enough for more than one progress report. It is filled with char(i *
    // 31), so a file of zeros or a truncated one cannot pass.
    QByteArray body(8 << 20, '\0');
    for (int i = 0; i < body.size(); ++i)
        body[i] = char(i * 31);
    m_server.serve(QStringLiteral("m.mlmodel"), body);

    // Progress is reported from inside the download rather than on the GUI thread, so the list is
    // appended under a mutex.
    std::mutex mutex;
    QList<double> fractions;
    int tasks = 0;
    offGui([&] {
        CommonUtility::downloadAndSaveFile(
            m_server.url(QStringLiteral("m.mlmodel")), destination(),
            [&](const CommonUtility::DownloadProgress& p) {
                std::lock_guard lock(mutex);
                fractions << p.fractionCompleted();
            },
            [&](std::shared_ptr<DownloadTask>) { ++tasks; });
    });

    // Only out.bin remains afterwards, so the temporary part did not outlive the download.
    EXPECT_EQ(readFile(destinationPath()), body);
    EXPECT_EQ(leftovers(), QStringList{QStringLiteral("out.bin")});
    // The task callback runs exactly once; the fractions never fall and end at exactly 1.0.
    EXPECT_EQ(tasks, 1);
    ASSERT_GT(fractions.size(), 1);
    EXPECT_TRUE(std::is_sorted(fractions.cbegin(), fractions.cend()));
    EXPECT_EQ(fractions.last(), 1.0);
    // The success log names the source and the destination exactly as they were passed.
    EXPECT_TRUE(capture.contains(QStringLiteral("saved content from ") + m_server.url(QStringLiteral("m.mlmodel")) +
                                 QStringLiteral(" to ") + destination()));
}

// ModelServer answers an unserved name with 404. The status shows in the message, the earlier file
// keeps its contents, and neither a partial file nor a success log appears.
TEST_F(DownloadTest, AnHttpErrorStatusFailsAndKeepsTheExistingFile) {
    writeFile(destinationPath(), "old model");
    LogCapture capture;
    const QString url = m_server.url(QStringLiteral("missing.mlmodel"));
    EvaluationError error = thrownError([&] {
        offGui([&] { CommonUtility::downloadAndSaveFile(url, destination(), {}, {}); });
    });
    EXPECT_EQ(error.errorCase(), EvaluationError::Case::networkFailure);
    EXPECT_EQ(error.message(), QStringLiteral("cannot download file with url: ") + url +
                                   QStringLiteral(" with error: HTTP 404"));
    EXPECT_EQ(readFile(destinationPath()), "old model");
    EXPECT_EQ(leftovers(), QStringList{QStringLiteral("out.bin")});
    EXPECT_FALSE(capture.contains(QStringLiteral("saved content from")));
}

TEST_F(DownloadTest, AConnectionDroppedMidBodyFailsAndLeavesNothing) {
    // The headers promise 1,000,000 bytes, but only 1000 follow before the connection closes, so
    // the transfer ends short. The cause after the fixed prefix is left open.
    PartialServer server(1'000'000, 1000, /*drop=*/true);
    EvaluationError error = thrownError([&] {
        offGui([&] { CommonUtility::downloadAndSaveFile(server.url(), destination(), {}, {}); });
    });
    EXPECT_EQ(error.errorCase(), EvaluationError::Case::networkFailure);
    EXPECT_TRUE(error.message().startsWith(QStringLiteral("cannot download file with url: ") + server.url() +
                                           QStringLiteral(" with error: ")))
        << error.message().toStdString();
    EXPECT_TRUE(leftovers().isEmpty());
}

TEST_F(DownloadTest, CancellingTheCapturedTaskEndsAsThePersonsCancel) {
    // With drop false the connection stays open after 1000 of the 1,000,000 promised bytes, so the
    // download stalls until its task is cancelled.
    PartialServer server(1'000'000, 1000, /*drop=*/false);
    std::mutex mutex;
    std::shared_ptr<DownloadTask> task;
    std::atomic<bool> done{false};
    std::optional<EvaluationError> error;
    // A plain thread is used instead of offGui because the GUI thread must cancel the task itself
    // while it keeps serving the peer inside qWaitFor.
    std::thread worker([&] {
        error = thrownError([&] {
            // The task is handed out from inside the download and read on the GUI thread, so it is
            // stored and taken under the mutex.
            CommonUtility::downloadAndSaveFile(server.url(), destination(), {}, [&](std::shared_ptr<DownloadTask> t) {
                std::lock_guard lock(mutex);
                task = std::move(t);
            });
        });
        done = true;
    });
    const auto captured = [&] {
        std::lock_guard lock(mutex);
        return task;
    };
    EXPECT_TRUE(QTest::qWaitFor([&] { return captured() != nullptr; }, 10000));
    if (auto t = captured())
        t->cancel();
    // done is set only after thrownError has returned, so error is complete once this wait
    // succeeds.
    EXPECT_TRUE(QTest::qWaitFor([&] { return done.load(); }, 10000));
    worker.join();

    ASSERT_TRUE(error);
    EXPECT_EQ(error->errorCase(), EvaluationError::Case::userCancel);
    // A cancel through the task is reported as the person's cancel, userCancel, not as a network
    // fault.
    EXPECT_EQ(error->message(), QStringLiteral("the download of ") + server.url() + QStringLiteral(" was stopped"));
    EXPECT_TRUE(leftovers().isEmpty());
}

// A declared length the run could not hold, or the disk has no room for, is
// refused from the headers: nothing of the body is taken.
TEST_F(DownloadTest, ADeclaredLengthPastTheBoundOrTheDisksRoomIsRefusedBeforeTheBody) {
    // The room is measured on the destination folder's filesystem: available blocks times fragment
    // size.
    struct statvfs disk {};
    ASSERT_EQ(::statvfs(QFile::encodeName(m_dir.path()).constData(), &disk), 0);
    // This is the available bytes plus 1 GiB, so the declared length exceeds the room whatever the
    // disk holds.
    const qint64 roomless = qint64(disk.f_bavail) * qint64(disk.f_frsize) + (qint64(1) << 30);
    const qint64 fourGiB = qint64(4) << 30;
    const struct {
        qint64 declared;
        qint64 largest;
        EvaluationError::Case errorCase;
        std::function<QString(const QString& url)> message; // its start
    } cases[] = {
        {fourGiB, ModelLimits::largestGraphBytes, EvaluationError::Case::highMemoryUsage,
         [&](const QString& url) {
             // 4 GiB is 4,294,967,296 bytes, printed as 4,295 MB; this case's bound is
             // largestGraphBytes, so it fails as highMemoryUsage.
             return QStringLiteral("the file %1 is 4,295 MB, larger than a run can hold: a model file may be at most "
                                   "1,288 MB")
                 .arg(url);
         }},
        {roomless, std::numeric_limits<qint64>::max(), EvaluationError::Case::cachingFailure,
         [&](const QString&) {
             // The second case has no bound, so only the disk's room can refuse it, and it does so
             // as a cachingFailure.
             return QStringLiteral("cannot write file to: ") + destination() +
                    QStringLiteral(" with error: the file needs %1 bytes; its disk has room for ").arg(roomless);
         }},
    };
    for (const auto& c : cases) {
        // The peer sends 64 KiB of body and then drops. Zero progress reports show the refusal
        // came from the headers, before any body was written.
        PartialServer server(c.declared, 64 << 10, /*drop=*/true);
        std::atomic<int> reports{0};
        const EvaluationError error = thrownError([&] {
            offGui([&] {
                CommonUtility::downloadAndSaveFile(
                    server.url(), destination(), [&](const CommonUtility::DownloadProgress&) { ++reports; }, {},
                    c.largest);
            });
        });
        EXPECT_EQ(error.errorCase(), c.errorCase) << error.fullDescription().toStdString();
        EXPECT_TRUE(error.message().startsWith(c.message(server.url()))) << error.message().toStdString();
        EXPECT_EQ(reports.load(), 0); // no byte of the body was written
        EXPECT_TRUE(leftovers().isEmpty());
    }
}

// A body that declares no length is cut once it passes the bound.
TEST_F(DownloadTest, ABodyWithoutALengthIsCutAtTheBoundAndRemoved) {
    // The 64 MiB body has no Content-Length and meets a 1 MiB bound. The size is known only as
    // bytes arrive, so the cut happens mid-body, with highMemoryUsage.
    const qint64 total = qint64(64) << 20;
    UnboundedServer server(total);
    const qint64 largest = 1 << 20;
    const EvaluationError error = thrownError([&] {
        offGui([&] { CommonUtility::downloadAndSaveFile(server.url(), destination(), {}, {}, largest); });
    });
    EXPECT_EQ(error.errorCase(), EvaluationError::Case::highMemoryUsage) << error.fullDescription().toStdString();
    EXPECT_EQ(error.message(), QStringLiteral("the file %1 holds more than %2 bytes, the most a run can hold of a "
                                              "model file")
                                   .arg(server.url())
                                   .arg(largest));
    EXPECT_TRUE(leftovers().isEmpty());
    // sentAtClose is set on the GUI thread when the connection closes. A value below the total
    // shows the client stopped reading rather than draining the body.
    ASSERT_TRUE(QTest::qWaitFor([&] { return server.sentAtClose() >= 0; }, 30000));
    EXPECT_LT(server.sentAtClose(), total); // the client went away mid-body
}

// What a server does wrong is named in the failure, never shown as a cancel
// or a bare status: silence, redirects that loop or leave http, a length that
// is no length, an encoding that was not asked for.
TEST_F(DownloadTest, AServersFaultIsNamedInTheFailure) {
    // A 300 ms idle time-out makes the silent case fail quickly. The guard restores the previous
    // value when the test returns, including through a failed ASSERT.
    const int previousTimeout = CommonUtility::setDownloadIdleTimeout(300);
    const auto restore = qScopeGuard([&] { CommonUtility::setDownloadIdleTimeout(previousTimeout); });
    const auto answer = [](const QByteArray& head, const QByteArray& body = "model") {
        return "HTTP/1.1 " + head + "\r\nConnection: close\r\n\r\n" + body;
    };
    // An address where nothing listens.
    QTcpServer closed;
    // Listening and then closing again yields a local port with nothing behind it, for a redirect
    // whose target refuses the connection.
    ASSERT_TRUE(closed.listen(QHostAddress::LocalHost, 0));
    const QByteArray nowhere = "http://127.0.0.1:" + QByteArray::number(closed.serverPort()) + "/m.onnx";
    closed.close();
    RawHttpServer server([&](const QByteArray& request) -> QByteArray {
        // The second space-separated token of the request line is the path.
        const QByteArray path = request.split(' ').value(1);
        if (path == "/silent.onnx")
            return {};
        if (path == "/loop-a.onnx")
            return answer("302 Found\r\nContent-Length: 0\r\nLocation: /loop-b.onnx", {});
        if (path == "/loop-b.onnx")
            return answer("302 Found\r\nContent-Length: 0\r\nLocation: /loop-a.onnx", {});
        if (path == "/to-file.onnx")
            return answer("302 Found\r\nContent-Length: 0\r\nLocation: file:///etc/passwd", {});
        // Each hop names the next number. For /hop-0-.onnx the digits between index 5 and the next
        // dash are 0, so it redirects to /hop-1-.onnx. Every address is new, and only the redirect
        // count can stop the chain.
        if (path.startsWith("/hop-")) // a new address each time
            return answer("302 Found\r\nContent-Length: 0\r\nLocation: /hop-" +
                              QByteArray::number(path.mid(5, path.indexOf('-', 5) - 5).toInt() + 1) + "-.onnx",
                          {});
        if (path == "/to-nowhere.onnx")
            return answer("302 Found\r\nContent-Length: 0\r\nLocation: " + nowhere, {});
        if (path == "/negative.onnx")
            return answer("200 OK\r\nContent-Length: -1");
        if (path == "/gzip.onnx")
            return answer("200 OK\r\nContent-Encoding: gzip\r\nContent-Length: 5");
        // Any other path gets a 404 with a five-byte body.
        return answer("404 Not Found\r\nContent-Length: 5");
    });
    // Each cause must follow the fixed prefix exactly inside fullDescription: silence, a
    // two-address loop, a non-http target, an endless hop chain, a refused target, a negative
    // length and an unrequested encoding.
    const struct {
        QString path;
        QString cause;
    } cases[] = {
        {QStringLiteral("/silent.onnx"), QStringLiteral("no data came for 0.3 s")},
        {QStringLiteral("/loop-a.onnx"),
         QStringLiteral("a redirect loop: %1 redirects back to %2")
             .arg(server.url(QStringLiteral("/loop-b.onnx")), server.url(QStringLiteral("/loop-a.onnx")))},
        {QStringLiteral("/to-file.onnx"),
         QStringLiteral("a refused redirect to file:///etc/passwd: only http and https are followed")},
        {QStringLiteral("/hop-0-.onnx"), QStringLiteral("more than 10 redirects")},
        // The redirect was followed: what failed is its target, not the redirect.
        {QStringLiteral("/to-nowhere.onnx"), QStringLiteral("Connection refused")},
        {QStringLiteral("/negative.onnx"), QStringLiteral("a malformed length: Content-Length: -1")},
        {QStringLiteral("/gzip.onnx"), QStringLiteral("the server sent the file encoded as gzip, which was not asked for")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path.toStdString());
        const QString url = server.url(c.path);
        const EvaluationError error = thrownError([&] {
            // A 30-second limit per case keeps one hang from using up offGui's default minute.
            offGui([&] { CommonUtility::downloadAndSaveFile(url, destination(), {}, {}); }, 30000);
        });
        EXPECT_EQ(error.fullDescription(), QStringLiteral("networkFailure(\"cannot download file with url: ") + url +
                                               QStringLiteral(" with error: ") + c.cause + QStringLiteral("\")"));
        EXPECT_TRUE(leftovers().isEmpty());
    }
    // The body is asked for as it is, which Qt then does not unpack on its own.
    ASSERT_FALSE(server.requests().isEmpty());
    // Every request, redirect hops included, carried Accept-Encoding: identity on a header line of
    // its own. Lowering the text makes the header name's case irrelevant.
    for (const QByteArray& request : server.requests())
        EXPECT_TRUE(request.toLower().contains("\r\naccept-encoding: identity\r\n")) << request.toStdString();
}

// A transfer ended by anything but the idle time-out (here an abort on the
// network thread, as at its shutdown) is not said to have had no data.
TEST_F(DownloadTest, OnlyTheIdleTimeOutIsCalledSilence) {
    // This server never answers and the idle time-out is not shortened here, so the abort on the
    // network thread is what ends the transfer.
    RawHttpServer server([](const QByteArray&) { return QByteArray(); }); // never answers
    const QString url = server.url(QStringLiteral("/silent.onnx"));
    std::optional<EvaluationError> error;
    std::atomic<bool> ended{false};
    std::thread download([&] {
        error = thrownError([&] { CommonUtility::downloadAndSaveFile(url, destination(), {}, {}); });
        ended = true;
    });
    // Waiting for the request first ensures a reply exists on the manager before the abort looks
    // for one.
    EXPECT_TRUE(QTest::qWaitFor([&] { return !server.requests().isEmpty(); }, 30000));
    // Every reply owned by the network thread's manager is aborted on that thread.
    NetworkThread::instance().run([](QNetworkAccessManager& manager) {
        for (QNetworkReply* reply : manager.findChildren<QNetworkReply*>())
            reply->abort();
    });
    // qWait keeps the GUI thread serving the peer while the download thread finishes.
    while (!ended) // a download the abort did not end hangs here, for the test's time-out to catch
        QTest::qWait(10);
    download.join();
    // The abort must be reported neither as the person's cancel nor as silence.
    EXPECT_NE(error->errorCase(), EvaluationError::Case::userCancel);
    EXPECT_FALSE(error->fullDescription().contains(QStringLiteral("no data came"))) << error->fullDescription().toStdString();
    EXPECT_TRUE(leftovers().isEmpty());
}

// A network model file is judged by its first bytes as a local one is,
// before any of it is written: the rest is not taken.
TEST_F(DownloadTest, ANetworkModelFileIsJudgedByItsHead) {
    const struct {
        QString name;
        QString why;
    } cases[] = {
        {QStringLiteral("zeros.onnx"), QStringLiteral("it is not an ONNX graph: byte 0 starts no field of a graph")},
        {QStringLiteral("zeros.zip"), QStringLiteral("it is not a ZIP archive: it does not start as one")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name.toStdString());
        // The peer sends 256 MiB of zeros as fast as they are taken. The head check must refuse
        // them from their first bytes, before any progress report, and the client must close
        // before the peer has sent them all.
        const qint64 total = qint64(256) << 20;
        UnboundedServer server(total, '\0'); // sent as fast as it is taken
        const QString url = server.url(c.name);
        std::atomic<int> reports{0};
        const EvaluationError error = thrownError([&] {
            offGui([&] {
                // Both the size bound and the head check are obtained from ModelLimits for this
                // URL.
                CommonUtility::downloadAndSaveFile(
                    url, destination(), [&](const CommonUtility::DownloadProgress&) { ++reports; }, {},
                    ModelLimits::largestModelFile(url), ModelLimits::modelFileHead(url));
            });
        });
        EXPECT_EQ(error.fullDescription(),
                  QStringLiteral("unknownError(\"cannot download the file ") + url + QStringLiteral(": ") + c.why + '"' + ')');
        EXPECT_EQ(reports.load(), 0);
        EXPECT_TRUE(leftovers().isEmpty());
        ASSERT_TRUE(QTest::qWaitFor([&] { return server.sentAtClose() >= 0; }, 30000));
        EXPECT_LT(server.sentAtClose(), total);
    }
    // A sound graph shorter than the head passes.
    m_server.serve(QStringLiteral("tiny.onnx"), readFile(fixturePath(QStringLiteral("document_tiny.onnx"))));
    // The tiny fixture graph is shorter than the head the check looks at, yet it passes and is
    // saved byte for byte.
    const QString url = m_server.url(QStringLiteral("tiny.onnx"));
    offGui([&] {
        CommonUtility::downloadAndSaveFile(url, destination(), {}, {}, ModelLimits::largestModelFile(url),
                                           ModelLimits::modelFileHead(url));
    });
    EXPECT_EQ(readFile(destinationPath()), readFile(fixturePath(QStringLiteral("document_tiny.onnx"))));
}

TEST_F(DownloadTest, RefusesTextsThatAreNoUrls) {
    // There are four refused pairs: an empty source, a source with a space and a bad percent
    // escape, an empty destination, and an http destination that names no local file.
    for (const auto& [source, target] : QList<std::pair<QString, QString>>{
             {QString(), destination()},
             {QStringLiteral("http://exa mple.com/%zz"), destination()},
             {m_server.url(QStringLiteral("m.mlmodel")), QString()},
             {m_server.url(QStringLiteral("m.mlmodel")), QStringLiteral("http://127.0.0.1/not-a-file")},
         }) {
        // The structured bindings are rebound through init-captures, since lambdas before C++20
        // cannot capture structured bindings.
        EvaluationError error = thrownError([&, &from = source, &to = target] {
            CommonUtility::downloadAndSaveFile(from, to, {}, {});
        });
        EXPECT_EQ(error.fullDescription(), QStringLiteral("invalidExpression(\"url is not valid\")"))
            << source.toStdString() << " -> " << target.toStdString();
    }
    // The refusals come before any connection, so the server saw no request at all.
    EXPECT_EQ(m_server.totalRequests(), 0);
}

// The body downloads but cannot be moved into the absent folder. The message shows that the
// temporary file lived in m_dir, beside where the destination would go.
TEST_F(DownloadTest, ADestinationInAMissingFolderIsACachingFailure) {
    m_server.serve(QStringLiteral("m.mlmodel"), "model");
    EvaluationError error = thrownError([&] {
        offGui([&] {
            CommonUtility::downloadAndSaveFile(m_server.url(QStringLiteral("m.mlmodel")),
                                               destination(QStringLiteral("missing/out.bin")), {}, {});
        });
    });
    EXPECT_EQ(error.errorCase(), EvaluationError::Case::cachingFailure);
    EXPECT_TRUE(error.message().startsWith(QStringLiteral("cannot move file from file://") + m_dir.path()))
        << error.message().toStdString();
    EXPECT_TRUE(error.message().contains(QStringLiteral(" to ") + destination(QStringLiteral("missing/out.bin")) +
                                         QStringLiteral(" with error: ")))
        << error.message().toStdString();
}

TEST_F(DownloadTest, ASuccessfulDownloadReplacesAnExistingFile) {
    writeFile(destinationPath(), "old model");
    m_server.serve(QStringLiteral("m.mlmodel"), "new model");
    offGui([&] { CommonUtility::downloadAndSaveFile(m_server.url(QStringLiteral("m.mlmodel")), destination(), {}, {}); });
    EXPECT_EQ(readFile(destinationPath()), "new model");
}

// The QUrl form does not replace an existing file. The move fails as a cachingFailure, the old
// contents stay, and the temporary part is gone.
TEST_F(DownloadTest, TheParsedFormDoesNotReplaceAnExistingFile) {
    writeFile(destinationPath(), "old model");
    m_server.serve(QStringLiteral("m.mlmodel"), "new model");
    EvaluationError error = thrownError([&] {
        offGui([&] {
            CommonUtility::downloadFromURLtoDestURL(QUrl(m_server.url(QStringLiteral("m.mlmodel"))),
                                                    QUrl(destination()), {}, {});
        });
    });
    EXPECT_EQ(error.errorCase(), EvaluationError::Case::cachingFailure);
    EXPECT_TRUE(error.message().startsWith(QStringLiteral("cannot move file from ")));
    EXPECT_EQ(readFile(destinationPath()), "old model");
    EXPECT_EQ(leftovers(), QStringList{QStringLiteral("out.bin")});
}

// A named pipe would wait for a writer when opened, a device could be acted
// on: whatever is not a regular file is refused before anything opens it.
TEST_F(DownloadTest, ALocalItemThatIsNoRegularFileIsRefusedBeforeItIsOpened) {
    const NamedPipe pipe(m_sources.filePath(QStringLiteral("pipe.onnx")));
    const QString link = m_sources.filePath(QStringLiteral("link.onnx"));
    ASSERT_TRUE(QFile::link(pipe.path(), link));
    const QString folder = m_sources.filePath(QStringLiteral("folder.onnx"));
    ASSERT_TRUE(QDir().mkpath(folder));
    QLocalServer socket;
    ASSERT_TRUE(socket.listen(m_sources.filePath(QStringLiteral("socket.onnx"))));
    const QString missing = m_sources.filePath(QStringLiteral("missing.onnx"));
    const auto refused = [](const QString& path, const char* kind) {
        return QStringLiteral("the file ") + path + QStringLiteral(" is ") + QLatin1String(kind) +
               QStringLiteral(", not a regular file");
    };
    // The cases are a named pipe, a link to it, a folder, a character device, a listening socket
    // and an absent path. The link is followed, so it is refused as a named pipe.
    const std::pair<QString, QString> cases[] = {
        {pipe.path(), refused(pipe.path(), "a named pipe")},
        {link, refused(link, "a named pipe")},
        {folder, refused(folder, "a folder")},
        {QStringLiteral("/dev/null"), refused(QStringLiteral("/dev/null"), "a character device")},
        {socket.fullServerName(), refused(socket.fullServerName(), "a socket")},
        {missing, QStringLiteral("the file ") + missing + QStringLiteral(" does not exist")},
    };
    for (const auto& [path, message] : cases) {
        const EvaluationError error = thrownError([&, &from = path] {
            // If a worker does block on opening the pipe, offGui calls release after 10 s, so the
            // join finishes and the case fails instead of hanging.
            offGui([&] { CommonUtility::downloadAndSaveFile(fileUrl(from), destination(), {}, {}); }, 10000,
                   [&] { pipe.release(); });
        });
        EXPECT_EQ(error.errorCase(), EvaluationError::Case::resourceNotFound) << path.toStdString();
        EXPECT_EQ(error.message(), message);
        EXPECT_TRUE(leftovers().isEmpty()) << path.toStdString();
    }
}

// The copy's progress is reported on the thread that copies: a download
// started while the copy waits there still completes.
TEST_F(DownloadTest, ALocalCopyHoldsUpNoOtherDownload) {
    // The first progress report of a 3 MiB local copy starts a network download on a new thread,
    // then blocks for up to 20 s waiting for it. otherDoneDuringCopy is true only if that download
    // completed while the copying thread sat in its callback.
    const QByteArray model(3 << 20, 'm');
    writeFile(m_sources.filePath(QStringLiteral("local.onnx")), model);
    m_server.serve(QStringLiteral("other.mlmodel"), "other model");

    std::mutex mutex;
    std::condition_variable otherEnded;
    bool otherDone = false;
    bool otherDoneDuringCopy = false;
    std::optional<std::thread> other;
    offGui([&] {
        CommonUtility::downloadAndSaveFile(
            fileUrl(m_sources.filePath(QStringLiteral("local.onnx"))), destination(QStringLiteral("local.bin")),
            [&](const CommonUtility::DownloadProgress&) {
                // Only the first report starts the other download; later reports return at once.
                if (other)
                    return;
                other.emplace([&] {
                    try {
                        CommonUtility::downloadAndSaveFile(m_server.url(QStringLiteral("other.mlmodel")),
                                                           destination(QStringLiteral("other.bin")), {}, {});
                    } catch (const EvaluationError& e) {
                        ADD_FAILURE() << e.fullDescription().toStdString();
                    }
                    std::lock_guard lock(mutex);
                    otherDone = true;
                    otherEnded.notify_all();
                });
                std::unique_lock lock(mutex);
                // wait_for returns the predicate's last value, so it gives false after 20 s
                // without the other download.
                otherDoneDuringCopy = otherEnded.wait_for(lock, std::chrono::seconds(20), [&] { return otherDone; });
            },
            {});
    });
    // The other thread is joined only after the copy has returned, since it may still be finishing
    // its download.
    if (other)
        other->join();
    EXPECT_TRUE(otherDoneDuringCopy);
    EXPECT_EQ(readFile(destinationPath(QStringLiteral("local.bin"))), model);
    EXPECT_EQ(readFile(destinationPath(QStringLiteral("other.bin"))), "other model");
}

// A link to a regular file is read as that file; stopping the copy between
// two chunks leaves nothing behind.
TEST_F(DownloadTest, ALocalCopyStopsWhenCancelledAndOtherwiseCopiesEveryByte) {
    QByteArray model(5 << 20, '\0');
    // The pattern shifts with every byte and with every 4 KiB step, so most misplaced bytes show
    // as a mismatch.
    for (int i = 0; i < model.size(); ++i)
        model[i] = char(i * 7 + i / 4096);
    writeFile(m_sources.filePath(QStringLiteral("model.onnx")), model);
    const QString link = m_sources.filePath(QStringLiteral("chosen.onnx"));
    ASSERT_TRUE(QFile::link(m_sources.filePath(QStringLiteral("model.onnx")), link));

    QList<double> fractions;
    std::shared_ptr<DownloadTask> task;
    const auto copy = [&](bool cancel) {
        offGui([&] {
            CommonUtility::downloadAndSaveFile(
                fileUrl(link), destination(),
                [&](const CommonUtility::DownloadProgress& p) {
                    fractions << p.fractionCompleted();
                    // This relies on the task callback having run before the first progress
                    // report. Cancelling there must stop the copy before a second report.
                    if (cancel)
                        task->cancel();
                },
                [&](std::shared_ptr<DownloadTask> t) { task = std::move(t); });
        });
    };
    const EvaluationError stopped = thrownError([&] { copy(true); });
    EXPECT_EQ(stopped.errorCase(), EvaluationError::Case::userCancel);
    // The message names the link as chosen, not its target.
    EXPECT_EQ(stopped.message(), QStringLiteral("the copy of ") + link + QStringLiteral(" was stopped"));
    EXPECT_EQ(fractions.size(), 1);
    EXPECT_TRUE(leftovers().isEmpty());

    fractions.clear();
    copy(false);
    EXPECT_EQ(readFile(destinationPath()), model);
    EXPECT_EQ(leftovers(), QStringList{QStringLiteral("out.bin")});
    ASSERT_GT(fractions.size(), 1);
    EXPECT_TRUE(std::is_sorted(fractions.cbegin(), fractions.cend()));
    EXPECT_EQ(fractions.last(), 1.0);
}

// A local file is taken only as far as a run could hold it, and only as far
// as it says: a file too large for a run (sparse here, so no gigabytes are
// written), one larger than the disk has room for, and a kernel file that
// says 0 bytes and reads on without end are refused before anything is
// copied or, for the last, at the size it gave. A model file whose first
// bytes cannot start a graph (a gigabyte of zeros) is refused from them,
// before any of it is written; a file the kernel makes as it is read is
// refused as that, not as one that changed. Nothing is left behind.
TEST_F(DownloadTest, ALocalFileIsCopiedOnlyAsFarAsItSaysAndOnlyWhenARunCouldHoldIt) {
    // resize gives the file its size without writing data, so gigabyte sizes cost no real disk
    // space.
    const auto sparse = [&](const QString& name, qint64 size) {
        const QString path = m_sources.filePath(name);
        QFile file(path);
        EXPECT_TRUE(file.open(QIODevice::WriteOnly) && file.resize(size));
        return path;
    };
    const auto linked = [&](const QString& target, const QString& name) {
        const QString path = m_sources.filePath(name);
        EXPECT_TRUE(QFile::link(target, path));
        return path;
    };
    struct statvfs disk {};
    ASSERT_EQ(::statvfs(QFile::encodeName(m_dir.path()).constData(), &disk), 0);
    // Room is measured on the destination folder's filesystem, as in the declared-length test.
    const qint64 room = qint64(disk.f_bavail) * qint64(disk.f_frsize);
    const QString graphUrl = QStringLiteral("file:///m.onnx");
    const qint64 graphBound = ModelLimits::largestModelFile(graphUrl);
    const CommonUtility::FileHeadCheck graphHead = ModelLimits::modelFileHead(graphUrl);
    const CommonUtility::FileHeadCheck archiveHead = ModelLimits::modelFileHead(QStringLiteral("file:///m.ZIP"));
    const QString tooLarge = sparse(QStringLiteral("large.onnx"), qint64(2047) << 20);
    // The file is one GiB past the room, so the room check refuses it on any disk; with no head
    // check and no bound, only room decides.
    const QString roomless = sparse(QStringLiteral("roomless.zip"), room + (qint64(1) << 30));
    const QString zeros = sparse(QStringLiteral("zeros.onnx"), qint64(1) << 30);
    const QString text = m_sources.filePath(QStringLiteral("text.onnx"));
    writeFile(text, "<html>404</html>");
    // /proc/self/pagemap says 0 bytes when opened but keeps giving bytes. It is reached through a
    // link in the sources folder.
    const QString pagemap = linked(QStringLiteral("/proc/self/pagemap"), QStringLiteral("pagemap.onnx"));
    // A sysfs file says a page and gives a line.
    const QString sysfs = linked(QStringLiteral("/sys/devices/system/cpu/online"), QStringLiteral("sysfs.onnx"));
    // Machines without this sysfs file skip its case.
    const bool haveSysfs = QFileInfo(sysfs).isFile();
    const qint64 noBound = std::numeric_limits<qint64>::max();
    const QString kernel = QStringLiteral(": it is one the kernel makes as it is read, not a file of stored bytes");
    const struct {
        QString path;
        qint64 largest;
        CommonUtility::FileHeadCheck head;
        EvaluationError::Case errorCase;
        QString message; // its start
    } cases[] = {
        {tooLarge, graphBound, graphHead, EvaluationError::Case::cachingFailure,
         QStringLiteral("the file %1 is 2,147 MB, larger than a run can hold: a model file may be at most 1,288 MB")
             .arg(tooLarge)},
        {roomless, noBound, {}, EvaluationError::Case::cachingFailure,
         QStringLiteral("cannot write file to: ") + destination() +
             QStringLiteral(" with error: the file needs %1 bytes; its disk has room for ").arg(room + (qint64(1) << 30))},
        {zeros, graphBound, graphHead, EvaluationError::Case::cachingFailure,
         QStringLiteral("cannot copy the file ") + zeros +
             QStringLiteral(": it is not an ONNX graph: byte 0 starts no field of a graph")},
        {text, graphBound, graphHead, EvaluationError::Case::cachingFailure,
         QStringLiteral("cannot copy the file ") + text + QStringLiteral(": it is not an ONNX graph: byte 0 starts no field of a graph")},
        {zeros, graphBound, archiveHead, EvaluationError::Case::cachingFailure,
         QStringLiteral("cannot copy the file ") + zeros + QStringLiteral(": it is not a ZIP archive: it does not start as one")},
        {pagemap, graphBound, {}, EvaluationError::Case::cachingFailure,
         QStringLiteral("the file ") + pagemap + QStringLiteral(" reads past the 0 bytes it gave when opened") + kernel},
        // Not judged empty from the size it says.
        {pagemap, graphBound, graphHead, EvaluationError::Case::cachingFailure,
         QStringLiteral("the file ") + pagemap + QStringLiteral(" reads past the 0 bytes it gave when opened") + kernel},
        {sysfs, noBound, {}, EvaluationError::Case::cachingFailure,
         QStringLiteral("the file ") + sysfs + QStringLiteral(" ended at ")},
    };
    // Every case must fail before any progress report and leave the destination's folder empty.
    for (const auto& c : cases) {
        if (c.path == sysfs && !haveSysfs)
            continue;
        bool copied = false;
        const EvaluationError error = thrownError([&] {
            offGui([&] {
                CommonUtility::downloadAndSaveFile(
                    fileUrl(c.path), destination(), [&](const CommonUtility::DownloadProgress&) { copied = true; }, {},
                    c.largest, c.head);
            });
        });
        EXPECT_EQ(error.errorCase(), c.errorCase) << error.fullDescription().toStdString();
        EXPECT_TRUE(error.message().startsWith(c.message)) << error.message().toStdString();
        // The middle of the sysfs message varies in length, so it is checked by its start and its
        // end.
        if (c.path == sysfs) {
            EXPECT_TRUE(error.message().endsWith(kernel)) << error.message().toStdString();
        }
        // No progress report means not a single chunk was copied.
        EXPECT_FALSE(copied) << c.path.toStdString();
        EXPECT_TRUE(leftovers().isEmpty()) << c.path.toStdString();
    }
}

// A copy the disk fills under says so, and leaves nothing: the disk is a
// small tmpfs that a file written beside the copy fills once its first chunk
// is in (mounting one takes root: skipped without).
TEST_F(DownloadTest, ACopyCutShortByAFullDiskSaysTheDiskIsFull) {
    // The 4 MiB tmpfs holds the 3 MiB copy only until fill writes beside it. MNT_DETACH in the
    // guard unmounts it however the test exits.
    QTemporaryDir disk;
    const QByteArray mountPoint = QFile::encodeName(disk.path());
    if (::mount("tmpfs", mountPoint.constData(), "tmpfs", 0, "size=4m") != 0)
        GTEST_SKIP() << "no tmpfs can be mounted here: " << std::strerror(errno);
    const auto unmount = qScopeGuard([&] { ::umount2(mountPoint.constData(), MNT_DETACH); });
    const QString source = m_sources.filePath(QStringLiteral("model.onnx"));
    // The source sits outside the tmpfs, so only the copy's writes use its room.
    writeFile(source, QByteArray(3 << 20, 'm'));
    const QString to = QUrl::fromLocalFile(QDir(disk.path()).filePath(QStringLiteral("out.bin"))).toString();
    const auto fill = [&] {
        const FileDescriptor filler(::open(QFile::encodeName(QDir(disk.path()).filePath(QStringLiteral("filler"))),
                                           O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
        const QByteArray block(64 << 10, 'f');
        // Writes continue until the disk refuses, leaving no room for the copy's next chunk.
        while (::write(filler.get(), block.constData(), size_t(block.size())) > 0) {
        }
    };
    bool filled = false;
    const EvaluationError error = thrownError([&] {
        offGui([&] {
            CommonUtility::downloadAndSaveFile(
                fileUrl(source), to,
                [&](const CommonUtility::DownloadProgress&) {
                    // std::exchange lets only the first report fill the disk.
                    if (!std::exchange(filled, true))
                        fill();
                },
                {});
        });
    });
    EXPECT_EQ(error.errorCase(), EvaluationError::Case::cachingFailure) << error.fullDescription().toStdString();
    EXPECT_EQ(error.message(), QStringLiteral("cannot write file to: ") + to + QStringLiteral(" with error: the disk is full"));
    // Only the filler remains, so the cut-short copy removed its partial file.
    EXPECT_EQ(QDir(disk.path()).entryList(QDir::Files | QDir::Hidden | QDir::NoDotAndDotDot),
              QStringList{QStringLiteral("filler")});
}

} // namespace
