/*
 * Tests ConnectionManager, which pairs with a local editor through a salted, timestamped
 * /createSession URL. After pairing it ticks with the session token in the authorization header to
 * learn whether a compilation result is ready and under which uuid. Pairing, tick, edition,
 * download and delete calls return QFuture values: errorOf reads a failure as error text, empty on
 * success, and resultOf yields a download's temporary file path. PairedLink supplies a manager, an
 * EditorLinkPeer whose faults and redirects are set per exchange, and a temporary directory whose
 * leftover files tempFiles lists. The tests cover URL building, refused pairings, unpairing after
 * repeated tick failures, the /edition form, download size and completeness checks, and refused
 * redirects.
 */
#include "LinkTestSupport.h"

#include "core/CommonUtility.h"
#include "support/LogCapture.h"

#include <QFile>
#include <QRegularExpression>
#include <QTimer>
#include <QUrl>
#include <QUrlQuery>

using namespace quillmarsh;
using namespace quillmarsh::test;
using Fault = EditorLinkPeer::Fault;

// The salt is nine lowercase letters. The token is the SHA-256 hex of the timestamp text followed
// by the salt, and the timestamp is milliseconds since the epoch, within a minute of now.
TEST(ConnectionManager, PairingUrlHashesTimestampWithSalt) {
    EXPECT_TRUE(QRegularExpression(QStringLiteral("^[a-z]{9}$")).match(ConnectionManager::pairingSalt()).hasMatch());
    const QString text = ConnectionManager::pairingURL();
    const QUrl url(text);
    EXPECT_EQ(url.scheme(), QStringLiteral("http"));
    EXPECT_EQ(url.host(), QStringLiteral("127.0.0.1"));
    EXPECT_EQ(url.port(), 8791);
    EXPECT_EQ(url.path(), QStringLiteral("/createSession"));
    EXPECT_TRUE(url.query().startsWith(QStringLiteral("timestamp=")));
    const QUrlQuery query(url);
    const QString timestamp = query.queryItemValue(QStringLiteral("timestamp"));
    EXPECT_NEAR(timestamp.toLongLong(), QDateTime::currentMSecsSinceEpoch(), 60000);
    EXPECT_EQ(query.queryItemValue(QStringLiteral("token")),
              CommonUtility::sha256Hex(timestamp + ConnectionManager::pairingSalt()));

    // QUILLMARSH_LINK_SALT replaces the salt for URLs built while it is set. It is unset straight
    // away so that later code sees the default.
    qputenv("QUILLMARSH_LINK_SALT", "othersalt");
    const QUrlQuery salted{QUrl(ConnectionManager::pairingURL())};
    qunsetenv("QUILLMARSH_LINK_SALT");
    EXPECT_EQ(salted.queryItemValue(QStringLiteral("token")),
              CommonUtility::sha256Hex(salted.queryItemValue(QStringLiteral("timestamp")) + "othersalt"));
}

TEST(ConnectionManager, UrlPrefixKeepsSchemeHostAndExplicitPort) {
    // A prefix is given only for an http URL with an explicit port, and any path, query or
    // fragment is dropped. A missing port, a missing scheme or a host containing a space yields
    // nullopt.
    const QList<std::pair<QString, std::optional<QString>>> cases = {
        {"http://127.0.0.1:8791/createSession?timestamp=1&token=A#f", QStringLiteral("http://127.0.0.1:8791")},
        {"http://[::1]:80/x", QStringLiteral("http://[::1]:80")},
        {"http://127.0.0.1/createSession", std::nullopt},
        {"127.0.0.1:8791", std::nullopt},
        {"http://exa mple:1/", std::nullopt},
    };
    for (const auto& [url, prefix] : cases)
        EXPECT_EQ(ConnectionManager::urlPrefix(url), prefix) << url.toStdString();
}

TEST(ConnectionManager, PairsAndTicksWithAuthorization) {
    PairedLink link;
    ASSERT_EQ(link.pair(), QString());
    EXPECT_TRUE(link.manager.isConnected());
    // The auth token is the session the peer issued, and the prefix comes from the pairing URL.
    EXPECT_EQ(link.manager.authToken(), link.peer.session());
    EXPECT_EQ(link.manager.urlPrefix(), QStringLiteral("http://127.0.0.1:%1").arg(link.peer.port()));
    EXPECT_FALSE(link.manager.compilationResultReady());

    link.peer.setUuid(QStringLiteral("u-1"));
    link.peer.setCompilationResultReady(true);
    ASSERT_TRUE(waitFor([&] { return link.manager.compilationResultReady(); }));
    EXPECT_EQ(link.manager.compilationUUID(), QStringLiteral("u-1"));
    EXPECT_EQ(link.peer.unauthorized(), 0);
    EXPECT_EQ(link.manager.tickFailureCount(), 0);
    // Every request except the pairing itself carries the session as its authorization header.
    for (const auto& request : link.peer.requests()) {
        if (request.path != QLatin1String("/createSession"))
            EXPECT_EQ(request.headers.value("authorization"), link.peer.session().toUtf8());
        else
            EXPECT_FALSE(request.headers.contains("authorization"));
    }
}

TEST(ConnectionManager, RefusedPairingsLeaveStateUnchanged) {
    struct Case {
        QString name;
        std::function<QString(EditorLinkPeer&)> url;
        Fault fault;
        QString error; // a prefix of the error's text form
    };
    auto good = [](EditorLinkPeer& p) { return ConnectionManager::pairingURL(p.port()); };
    // Each case pairs a fresh link under one pairing fault or one bad URL. In every case the
    // manager must end unpaired, with no token and no tick timer.
    const QList<Case> cases = {
        {"wrong token", [](EditorLinkPeer& p) {
             return QStringLiteral("http://127.0.0.1:%1/createSession?timestamp=1&token=AB").arg(p.port()); },
         Fault::none, "invalidResponse(\"the response in invalid, due to error code, json: {\"code\":403}"},
        {"no token", [](EditorLinkPeer& p) {
             return QStringLiteral("http://127.0.0.1:%1/createSession?timestamp=1").arg(p.port()); },
         Fault::none, "invalidResponse(\"the response in invalid, due to error code, json: "},
        {"code 500", good, Fault::code500, "invalidResponse(\"the response in invalid, due to error code, json: {\"code\":500}"},
        {"not json", good, Fault::notJson, "the reply is not JSON"},
        {"no answer", good, Fault::noAnswer, "networkFailure"},
        {"remote host", [](EditorLinkPeer&) { return QStringLiteral("http://192.0.2.1:8791/createSession?timestamp=1&token=A"); },
         Fault::none, "invalidUrl(\"invalid Url: http://192.0.2.1:8791"},
        {"no url", [](EditorLinkPeer&) { return QStringLiteral("::not a url::"); }, Fault::none,
         "invalidUrl(\"invalid Url: ::not a url::\")"},
    };
    for (const Case& c : cases) {
        PairedLink link;
        link.peer.setFault(QStringLiteral("pair"), c.fault);
        const QString error = errorOf(link.manager.connect(c.url(link.peer)));
        EXPECT_FALSE(error.isEmpty()) << c.name.toStdString();
        EXPECT_TRUE(error.startsWith(c.error)) << c.name.toStdString() << ": " << error.toStdString();
        EXPECT_FALSE(link.manager.isConnected());
        EXPECT_EQ(link.manager.authToken(), std::nullopt);
        EXPECT_FALSE(link.manager.isTicking());
    }
    // No server: the network error reaches the caller.
    ConnectionManager manager;
    EXPECT_TRUE(errorOf(manager.connect(QStringLiteral("http://localhost:1/createSession?timestamp=1&token=A")))
                    .startsWith(QStringLiteral("networkFailure")));
    EXPECT_FALSE(manager.isConnected());
}

TEST(ConnectionManager, ElevenFailedTicksUnpairAndARepairingStartsAfresh) {
    // Each fault kind runs on its own link; a 500, a missing flag, non-JSON, no answer and a 404
    // all count as failed ticks.
    const QList<Fault> faults = {Fault::code500, Fault::flagMissing, Fault::notJson, Fault::noAnswer, Fault::notFound};
    for (Fault fault : faults) {
        LogCapture log;
        PairedLink link;
        link.peer.setCompilationResultReady(true);
        ASSERT_EQ(link.pair(), QString());
        ASSERT_TRUE(waitFor([&] { return link.manager.compilationResultReady(); }));
        link.peer.setFault(QStringLiteral("tick"), fault);
        // Unpairing comes after at least 11 failures, and it also clears the ready flag, the tick
        // timer and the URL prefix.
        ASSERT_TRUE(waitFor([&] { return !link.manager.isConnected(); }));
        EXPECT_GE(link.manager.tickFailureCount(), 11);
        EXPECT_FALSE(link.manager.isTicking());
        EXPECT_FALSE(link.manager.compilationResultReady());
        EXPECT_EQ(link.manager.urlPrefix(), std::nullopt);
        const auto records = log.records(QStringLiteral("ConnectionManager"));
        ASSERT_GE(records.size(), 11);
        // The first record is the first failure, logged at error level and marked for the console.
        EXPECT_TRUE(records[0].message.startsWith(QStringLiteral("session tick failed: ")));
        EXPECT_EQ(records[0].level, LogLevel::error);
        EXPECT_EQ(records[0].metadata.value(QStringLiteral("showInConsole")), QStringLiteral("true"));

        link.peer.setFault(QStringLiteral("tick"), Fault::none);
        // Qt may still send the pairing over a connection the peer has just
        // reset for a tick; the peer never sees it then, and pairing again is
        // what a person would do.
        const int pairs = link.peer.count("GET", QStringLiteral("/createSession"));
        QString repaired = link.pair();
        if (repaired.startsWith(QStringLiteral("networkFailure")) &&
            link.peer.count("GET", QStringLiteral("/createSession")) == pairs)
            repaired = link.pair();
        ASSERT_EQ(repaired, QString()) << "after fault " << int(fault) << ": " << repaired.toStdString();
        // A new pairing resets the failure count, and ticks resume on it.
        EXPECT_EQ(link.manager.tickFailureCount(), 0);
        const int ticks = link.peer.count("GET", QStringLiteral("/tick"));
        ASSERT_TRUE(waitFor([&] { return link.peer.count("GET", QStringLiteral("/tick")) >= ticks + 3; }));
        EXPECT_TRUE(link.manager.isConnected());
    }
}

TEST(ConnectionManager, FailedTicksBelowElevenKeepThePairing) {
    LogCapture log;
    PairedLink link;
    ASSERT_EQ(link.pair(), QString());
    link.peer.setFault(QStringLiteral("tick"), Fault::code500);
    // Three failures stay below the unpairing threshold, and one good tick brings the count back
    // to zero.
    ASSERT_TRUE(waitFor([&] { return link.manager.tickFailureCount() >= 3; }));
    link.peer.setFault(QStringLiteral("tick"), Fault::none);
    ASSERT_TRUE(waitFor([&] { return link.manager.tickFailureCount() == 0; }));
    EXPECT_TRUE(link.manager.isConnected());
}

TEST(ConnectionManager, TickWithNumericUuidSetsFlagButKeepsUuid) {
    PairedLink link;
    link.peer.setUuid(QStringLiteral("first"));
    ASSERT_EQ(link.pair(), QString());
    ASSERT_TRUE(waitFor([&] { return link.manager.compilationUUID().has_value(); }));
    // A tick whose uuid is not text still sets the ready flag, but it keeps the previous uuid and
    // does not count as a failure.
    link.peer.setFault(QStringLiteral("tick"), Fault::uuidNotText);
    link.peer.setCompilationResultReady(true);
    ASSERT_TRUE(waitFor([&] { return link.manager.compilationResultReady(); }));
    EXPECT_EQ(link.manager.compilationUUID(), QStringLiteral("first"));
    EXPECT_EQ(link.manager.tickFailureCount(), 0);
}

TEST(ConnectionManager, PairingTwiceLeavesOneTimer) {
    PairedLink link;
    ASSERT_EQ(link.pair(), QString());
    // Pairing again replaces the tick timer instead of adding one, while the peer still counts
    // both pairings.
    ASSERT_EQ(link.pair(), QString());
    QTest::qWait(50);
    int active = 0;
    for (QTimer* timer : link.manager.findChildren<QTimer*>(Qt::FindDirectChildrenOnly))
        active += timer->isActive() ? 1 : 0;
    EXPECT_EQ(active, 1);
    EXPECT_EQ(link.peer.pairings(), 2);
}

TEST(ConnectionManager, StartEditionPostsTheFormWithAnEncodedUuid) {
    PairedLink link;
    ASSERT_EQ(link.pair(), QString());
    // The uuid contains a space, &, =, /, a non-ASCII letter, ? and #, so it arrives intact only
    // if it is percent-encoded in the query.
    const QString uuid = QStringLiteral("a b&c=d/\u00e9?#");
    // The 10-byte pack includes CRLF followed by --, so the form stays valid only if the part is
    // framed by the boundary and not by its content.
    const QByteArray pack("PK\x03\x04\r\n--x", 10);
    ASSERT_EQ(errorOf(link.manager.startEdition(uuid, pack)), QString());
    EXPECT_TRUE(link.peer.editionBodyValid());
    EXPECT_EQ(link.peer.editionUuid(), uuid);
    ASSERT_EQ(link.peer.editionParts().size(), 1);
    const auto part = link.peer.editionParts().first();
    EXPECT_EQ(part.disposition, QByteArray("form-data; name=\"pack\"; filename=\"pack.zip\""));
    EXPECT_EQ(part.contentType, QByteArray("application/zip"));
    EXPECT_EQ(part.data, pack);

    // Without a pack, the form is still valid but carries no parts.
    ASSERT_EQ(errorOf(link.manager.startEdition(QStringLiteral("id"), std::nullopt)), QString());
    EXPECT_TRUE(link.peer.editionBodyValid());
    EXPECT_TRUE(link.peer.editionParts().isEmpty());

    link.peer.setFault(QStringLiteral("edition"), Fault::code500);
    EXPECT_EQ(errorOf(link.manager.startEdition(QStringLiteral("id"), pack)),
              QStringLiteral("invalidResponse(\"edition failure\")"));
}

TEST(ConnectionManager, ExchangesNeedAPairingAndAResult) {
    PairedLink link;
    const QString notConnected = QStringLiteral("notConnected(\"not connected for starting edition\")");
    // Each exchange checks the pairing first. tick has its own message, while edition, downloads
    // and delete share the starting-edition text.
    EXPECT_EQ(errorOf(link.manager.tick()), QStringLiteral("notConnected(\"not connected for tick\")"));
    EXPECT_EQ(errorOf(link.manager.startEdition(QStringLiteral("id"), std::nullopt)), notConnected);
    EXPECT_EQ(errorOf(link.manager.downloadCodePack()), notConnected);
    EXPECT_EQ(errorOf(link.manager.deleteCompilationResult()), notConnected);

    ASSERT_EQ(link.pair(), QString());
    // Once paired but with no ready flag, downloads and delete fail as not ready, and no request
    // goes out unauthorized.
    const QString notReady = QStringLiteral("compilationNotReady(\"the compilation is not ready\")");
    EXPECT_EQ(errorOf(link.manager.downloadCodePack()), notReady);
    EXPECT_EQ(errorOf(link.manager.downloadCompilationResult()), notReady);
    EXPECT_EQ(errorOf(link.manager.deleteCompilationResult()), notReady);
    EXPECT_EQ(link.peer.unauthorized(), 0);

    link.peer.setCompilationResultReady(true);
    ASSERT_TRUE(waitFor([&] { return link.manager.compilationResultReady(); }));
    // Disconnecting clears the flag and stops ticking, so downloads report "not connected" again.
    link.manager.disconnect();
    EXPECT_FALSE(link.manager.isConnected());
    EXPECT_FALSE(link.manager.compilationResultReady());
    EXPECT_FALSE(link.manager.isTicking());
    EXPECT_EQ(errorOf(link.manager.downloadCompilationResult()), notConnected);
}

TEST(ConnectionManager, DownloadsGoToPrivateTemporaryFiles) {
    PairedLink link;
    link.peer.setCodePack(QByteArray("pack\0bytes", 10));
    link.peer.setCompilationResult("console.log(1)");
    link.peer.setCompilationResultReady(true);
    ASSERT_EQ(link.pair(), QString());
    ASSERT_TRUE(waitFor([&] { return link.manager.compilationResultReady(); }));

    const QString packPath = resultOf(link.manager.downloadCodePack());
    const QString resultPath = resultOf(link.manager.downloadCompilationResult());
    // Downloads land in the link's temporary directory with no group or other permissions and keep
    // embedded NUL bytes. The caller removes them.
    EXPECT_TRUE(packPath.startsWith(link.temp.path()));
    QFile pack(packPath);
    ASSERT_TRUE(pack.open(QIODevice::ReadOnly));
    EXPECT_EQ(pack.readAll(), QByteArray("pack\0bytes", 10));
    EXPECT_EQ(pack.permissions() & (QFile::ReadGroup | QFile::ReadOther | QFile::WriteGroup | QFile::WriteOther),
              QFile::Permissions());
    QFile result(resultPath);
    ASSERT_TRUE(result.open(QIODevice::ReadOnly));
    EXPECT_EQ(result.readAll(), QByteArray("console.log(1)"));
    QFile::remove(packPath);
    QFile::remove(resultPath);

    // A 404 and a 500 both read as a download failure, and no answer as a network failure; none of
    // these leave a file behind.
    for (Fault fault : {Fault::notFound, Fault::code500}) {
        link.peer.setFault(QStringLiteral("codePack"), fault);
        EXPECT_EQ(errorOf(link.manager.downloadCodePack()), QStringLiteral("invalidResponse(\"download failure\")"));
    }
    link.peer.setFault(QStringLiteral("codePack"), Fault::noAnswer);
    EXPECT_TRUE(errorOf(link.manager.downloadCodePack()).startsWith(QStringLiteral("networkFailure")));
    EXPECT_EQ(link.tempFiles(), QStringList());

    link.peer.setFault(QStringLiteral("delete"), Fault::code500);
    EXPECT_EQ(errorOf(link.manager.deleteCompilationResult()), QStringLiteral("invalidResponse(\"deletion failure\")"));
    link.peer.setFault(QStringLiteral("delete"), Fault::none);
    EXPECT_EQ(errorOf(link.manager.deleteCompilationResult()), QString());
    // After a successful delete, the ready flag goes false.
    ASSERT_TRUE(waitFor([&] { return !link.manager.compilationResultReady(); }));
}

TEST(ConnectionManager, AFileFromTheEditorPastTheBoundIsRefusedWithNothingKept) {
    PairedLink link;
    link.peer.setCompilationResultReady(true);
    ASSERT_EQ(link.pair(), QString());
    ASSERT_TRUE(waitFor([&] { return link.manager.compilationResultReady(); }));
    const qint64 bound = 16 * 1024 * 1024; // the bound the README states
    // beyond is 20 MiB, well past the bound, for cases where the excess must still be caught.
    const qint64 beyond = bound + 4 * 1024 * 1024;
    struct Case {
        QString exchange;
        Fault fault;
        qint64 size;
        bool taken;
    };
    // Exactly the bound is taken whether or not a length is declared, and one byte more is
    // refused.
    const QList<Case> cases{
        {"codePack", Fault::none, bound, true},
        {"codePack", Fault::undeclaredLength, bound, true},
        {"codePack", Fault::none, bound + 1, false},
        // Counted as the bytes arrive when no length is declared.
        {"codePack", Fault::undeclaredLength, beyond, false},
        // Refused from the declared length, without waiting for the bytes.
        {"codePack", Fault::declaredOnly, beyond, false},
        {"compilationResult", Fault::undeclaredLength, beyond, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.exchange.toStdString() + " " + std::to_string(int(c.fault)) + " " + std::to_string(c.size));
        const QByteArray body(c.size, 'p');
        link.peer.setCodePack(body);
        link.peer.setCompilationResult(body);
        link.peer.setFault(c.exchange, c.fault);
        QFuture<QString> download = c.exchange == "codePack" ? link.manager.downloadCodePack()
                                                             : link.manager.downloadCompilationResult();
        // A download that never ends is recorded as a failure, and the remaining checks for that
        // case are skipped.
        if (!waitFor([&] { return download.isFinished(); })) {
            ADD_FAILURE() << "the download did not end";
            continue;
        }
        const QString error = errorOf(download);
        if (c.taken) {
            ASSERT_EQ(error, QString());
            QFile file(download.result());
            EXPECT_EQ(file.size(), c.size);
            file.remove();
        } else {
            const QString what = c.exchange == "codePack" ? "code pack" : "compilation result";
            EXPECT_EQ(error, "invalidResponse(\"the " + what + " from the editor is larger than 16 MiB; it was not taken\")");
        }
        // Whether the download was taken or refused, no file remains in the temporary directory.
        EXPECT_EQ(link.tempFiles(), QStringList());
    }

    // The file is read by the same bound, whatever it holds by then: one to the
    // bound is taken whole, one that grew past it afterwards is refused alike.
    for (const qint64 grown : {qint64(0), qint64(1)}) {
        SCOPED_TRACE(grown);
        link.peer.setCodePack(QByteArray(bound, 'p'));
        link.peer.setFault("codePack", Fault::none);
        const QString path = resultOf(link.manager.downloadCodePack());
        ASSERT_FALSE(path.isEmpty());
        {
            QFile file(path);
            ASSERT_TRUE(file.open(QIODevice::Append));
            // Appending grown bytes leaves the file either exactly at the bound or one byte over
            // it.
            file.write(QByteArray(grown, 'q'));
        }
        QString error;
        qint64 taken = -1;
        try {
            // takeDownload reports a refusal by throwing, and linkErrorText turns the exception
            // into the same error text that errorOf gives.
            taken = ConnectionManager::takeDownload(path, "code pack").size();
        } catch (...) {
            error = linkErrorText(std::current_exception());
        }
        if (grown == 0) {
            EXPECT_EQ(error, QString());
            EXPECT_EQ(taken, bound);
        } else {
            EXPECT_EQ(error, R"(invalidResponse("the code pack from the editor is larger than 16 MiB; it was not taken"))");
        }
        EXPECT_EQ(link.tempFiles(), QStringList());
    }
}

TEST(ConnectionManager, OnlyAWholeFileFromTheEditorIsTaken) {
    PairedLink link;
    link.peer.setCompilationResultReady(true);
    ASSERT_EQ(link.pair(), QString());
    ASSERT_TRUE(waitFor([&] { return link.manager.compilationResultReady(); }));
    // 100000 bytes is large enough to be cut short or sent as broken gzip.
    const QByteArray body(100000, 'p');
    link.peer.setCodePack(body);
    link.peer.setCompilationResult(body);
    for (const QString exchange : {"codePack", "compilationResult"}) {
        for (const Fault fault : {Fault::cutShort, Fault::brokenGzip}) {
            SCOPED_TRACE(exchange.toStdString() + " " + std::to_string(int(fault)));
            link.peer.setFault(exchange, fault);
            const QString what = exchange == "codePack" ? "code pack" : "compilation result";
            const QString error = errorOf(exchange == "codePack" ? link.manager.downloadCodePack()
                                                                 : link.manager.downloadCompilationResult());
            // Only the frame of the error is fixed; the reason between the name and "it was not
            // taken" may vary.
            EXPECT_TRUE(error.startsWith("invalidResponse(\"the " + what + " ")) << error.toStdString();
            EXPECT_TRUE(error.endsWith("; it was not taken\")")) << error.toStdString();
            EXPECT_EQ(link.tempFiles(), QStringList());
        }
        link.peer.setFault(exchange, Fault::none);
    }
    // The same files whole are taken.
    const QString path = resultOf(link.manager.downloadCodePack());
    // The whole file is taken at its full 100000 bytes, and the test removes it afterwards.
    EXPECT_EQ(QFileInfo(path).size(), body.size());
    QFile::remove(path);
}

TEST(ConnectionManager, ARedirectAwayFailsAndNothingReachesTheOtherHost) {
    // 127.0.0.2 stands in for another host; another port of this one is
    // another server all the same.
    EditorLinkPeer elsewhere(ConnectionManager::pairingSalt());
    // Both decoy peers share the pairing salt, so they would accept a request if one reached them.
    ASSERT_TRUE(elsewhere.listen(0, QStringLiteral("127.0.0.2")));
    EditorLinkPeer otherPort(ConnectionManager::pairingSalt());
    ASSERT_TRUE(otherPort.listen());
    const QByteArray away = "http://127.0.0.2:" + QByteArray::number(elsewhere.port());
    const QByteArray sideways = "http://127.0.0.1:" + QByteArray::number(otherPort.port());

    // The link is built with a one-hour interval, and tick is then called by hand.
    PairedLink link(std::chrono::hours(1));
    link.peer.setCompilationResultReady(true);
    link.peer.setCodePack("the editor's pack");
    ASSERT_EQ(link.pair(), QString());
    ASSERT_EQ(errorOf(link.manager.tick()), QString());
    ASSERT_TRUE(link.manager.compilationResultReady());

    struct Case {
        QString exchange;
        int status;
        QByteArray location;
    };
    // Each exchange is redirected, with a 302, 307 or 308 status, either to the other host or to
    // another port on this host.
    const QList<Case> cases{
        {"edition", 307, away + "/edition?uuid=x"},
        {"edition", 308, sideways + "/edition?uuid=x"},
        {"codePack", 302, away + "/codePack"},
        {"codePack", 307, sideways + "/codePack"},
        {"compilationResult", 307, away + "/compilationResult"},
        {"delete", 308, away + "/compilationResult"},
        {"tick", 307, away + "/tick"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.exchange.toStdString() + " " + c.location.toStdString());
        link.peer.setRedirect(c.exchange, c.status, c.location);
        QString error;
        if (c.exchange == "edition")
            error = errorOf(link.manager.startEdition(QStringLiteral("x"), QByteArray("the block's code")));
        else if (c.exchange == "codePack")
            error = errorOf(link.manager.downloadCodePack());
        else if (c.exchange == "compilationResult")
            error = errorOf(link.manager.downloadCompilationResult());
        else if (c.exchange == "delete")
            error = errorOf(link.manager.deleteCompilationResult());
        else
            error = errorOf(link.manager.tick());
        EXPECT_TRUE(error.startsWith("invalidResponse(\"the editor redirected /")) << error.toStdString();
        EXPECT_TRUE(error.contains(QString::fromLatin1(c.location.left(c.location.indexOf('/', 8)))))
            << error.toStdString();
        link.peer.setRedirect(c.exchange, 0, {});
        EXPECT_EQ(link.tempFiles(), QStringList());
    }
    // The refused redirects leave the ready flag as it was.
    EXPECT_TRUE(link.manager.compilationResultReady());

    // Pairing itself: redirected to a peer that would accept it.
    EditorLinkPeer redirecting(ConnectionManager::pairingSalt());
    ASSERT_TRUE(redirecting.listen());
    const QUrl pairing(ConnectionManager::pairingURL(redirecting.port()));
    // The redirect keeps the original query, so the other host would accept the pairing if the
    // redirect were followed.
    redirecting.setRedirect("pair", 307, away + "/createSession?" + pairing.query(QUrl::FullyEncoded).toLatin1());
    ConnectionManager manager;
    EXPECT_TRUE(errorOf(manager.connect(pairing.toString())).startsWith("invalidResponse(\"the editor redirected /"));
    EXPECT_FALSE(manager.isConnected());

    // Neither decoy peer received any request.
    EXPECT_EQ(elsewhere.requests().size(), 0);
    EXPECT_EQ(otherPort.requests().size(), 0);
}
