/*
 * Tests SnippetCenterViewModel's feeds (new snippets, recommendations and program search) against
 * a scripted peer. Helpers build reply bodies from the payload structs, so rows match what the
 * client decodes. waitIdle waits for a request count and for the model to stop loading, because a
 * feed's result lands after the peer has seen its request. onceLoading runs calls on the first
 * loading edge, which is how the tests probe overlapping feeds being refused or run again. Other
 * tests cover query encoding, keeping lists when a reply is empty or fails, and logging.
 */
#include "online/OnlineTestSupport.h"
#include "support/GtestWait.h"
#include "online/SnippetCenterViewModel.h"
#include "support/LogCapture.h"
#include <QJsonDocument>

using namespace quillmarsh;
using namespace quillmarsh::test;
using Request = ScriptedHttpPeer::Request;
using Response = ScriptedHttpPeer::Response;

namespace {

// A compact row whose download key comes from id, so rows differ by id.
QByteArray row(const QString& id) {
    return QJsonDocument(QuillMarshProgramResponseDataPayload{id, "T", "D", "I", "K-" + id, "A", "c", "u"}
                             .toJson()
                             .toObject())
        .toJson(QJsonDocument::Compact);
}

QByteArray recommendation(const QString& id) {
    return QJsonDocument(QuillMarshProgramRecommendationResponseDataPayload{id, "P", "T", "D", "I", "A", "K", "cover",
                                                                            "c", "u"}
                             .toJson()
                             .toObject())
        .toJson(QJsonDocument::Compact);
}

// Wraps the rows in a 200 envelope. make chooses program rows or recommendation rows.
QByteArray rows(const QStringList& ids, QByteArray (*make)(const QString&) = row) {
    QByteArrayList list;
    for (const QString& id : ids)
        list << make(id);
    return R"({"code":200,"data":[)" + list.join(',') + "]}";
}

class SnippetCenterTest : public OnlineTest {
protected:
    SnippetCenterViewModel model;

    // Until the peer has seen `requests` requests in all and no feed is in flight.
    void waitIdle(qsizetype requests) {
        WAIT_FOR(peer->requests().size() == requests && !model.isLoading());
    }
    // Runs `action` once, as soon as the model reports a feed in flight.
    void onceLoading(std::function<void()> action) {
        // The connection sits in a shared pointer so the handler can disconnect itself on the
        // first loading edge, which makes action run once.
        auto connection = std::make_shared<QMetaObject::Connection>();
        *connection = QObject::connect(&model, &SnippetCenterViewModel::isLoadingChanged, &model, [=, this] {
            if (model.isLoading()) {
                QObject::disconnect(*connection);
                action();
            }
        });
    }
    static QStringList ids(const std::optional<SnippetCenterViewModel::Rows>& list) {
        QStringList result;
        // An unloaded list gives no ids, the same as an empty one. Tests that need the difference
        // check the optional directly.
        for (const auto& r : list.value_or(SnippetCenterViewModel::Rows()))
            result << r.programUuid;
        return result;
    }
};

} // namespace

TEST_F(SnippetCenterTest, FeedsAskForTheirRowsWithEncodedQueries) {
    peer->setScript([](const Request& r) {
        // The recommendation path gets its own row shape, and every other path gets a program row.
        return Response::json(r.path() == "/rest/programRecommendation" ? rows({"r1"}, recommendation) : rows({"p1"}));
    });
    model.fetchNewSnippets();
    waitIdle(1);
    await(model.loadRecommendations());
    // The text mixes query delimiters, a space, a non-ASCII letter, a plus and a percent sign. The
    // peer must decode it back exactly.
    const QString text = QStringLiteral("a&b=c d é/?#+%");
    model.setProgramSearchTest(text);
    model.serachProgram();
    waitIdle(3);

    const auto requests = peer->requests();
    ASSERT_EQ(requests.size(), 3);
    EXPECT_EQ(requests[0].path(), "/rest/program");
    EXPECT_EQ(requests[0].queryValue("limit"), "500");
    EXPECT_EQ(requests[0].queryValue("start"), "0");
    // The recent feed asks from start 0 with a limit of 500, while search uses a limit of 40.
    EXPECT_FALSE(requests[0].hasQueryItem("searchText"));
    EXPECT_FALSE(requests[0].hasQueryItem("programUuid"));
    EXPECT_EQ(requests[1].path(), "/rest/programRecommendation");
    EXPECT_EQ(requests[1].queryValue("limit"), "500");
    EXPECT_FALSE(requests[1].hasQueryItem("recommendationUuid"));
    EXPECT_EQ(requests[2].queryValue("limit"), "40");
    EXPECT_EQ(requests[2].queryValue("searchText"), text);
    // Plain alphanumeric values go over the wire as they are.
    EXPECT_TRUE(requests[0].target.contains("limit=500"));

    EXPECT_EQ(ids(model.newSnippets()), QStringList{"p1"});
    // The search result is a program row because the script only singles out the recommendation
    // path.
    EXPECT_EQ(ids(model.programSearchResult()), QStringList{"p1"});
    ASSERT_TRUE(model.recommendations());
    EXPECT_EQ(model.recommendations()->first().id(), "r1");
}

TEST_F(SnippetCenterTest, AnEmptySearchTextIsStillSent) {
    peer->setScript([](const Request&) { return Response::json(rows({})); });
    model.serachProgram();
    waitIdle(1);
    ASSERT_EQ(peer->requests().size(), 1);
    // An empty search still sends searchText with an empty value, and an empty answer is stored as
    // an empty list.
    EXPECT_TRUE(peer->requests()[0].hasQueryItem("searchText"));
    EXPECT_EQ(peer->requests()[0].queryValue("searchText"), "");
    ASSERT_TRUE(model.programSearchResult());
    EXPECT_TRUE(model.programSearchResult()->isEmpty());
}

TEST_F(SnippetCenterTest, TheFirstEmptyListIsStoredButNeverReplacesRows) {
    QStringList answer;
    // The script reads answer by reference, so changing it between fetches changes the next reply.
    peer->setScript([&](const Request&) { return Response::json(rows(answer)); });
    model.fetchNewSnippets();
    waitIdle(1);
    ASSERT_TRUE(model.newSnippets()); // an empty store, not "not loaded yet"
    EXPECT_TRUE(model.newSnippets()->isEmpty());

    answer = {"a", "b"};
    model.fetchNewSnippets();
    waitIdle(2);
    EXPECT_EQ(ids(model.newSnippets()), (QStringList{"a", "b"}));

    answer = {};
    model.fetchNewSnippets();
    waitIdle(3);
    // A later empty reply leaves the earlier rows in place.
    EXPECT_EQ(ids(model.newSnippets()), (QStringList{"a", "b"}));
}

TEST_F(SnippetCenterTest, AFailedFeedKeepsTheListsAndIsLogged) {
    peer->setScript([](const Request&) { return Response::json(rows({"a"})); });
    model.fetchNewSnippets();
    waitIdle(1);

    // The cases are an envelope with no data, an error code with a message, a second row missing
    // createAt (named by its path), and the rejected-session code. Row "a" must survive each one.
    const std::pair<QByteArray, QString> cases[] = {
        {R"({"code":200})", "Error when getting recent programs: unknown"},
        {R"({"code":500,"error":{"message":"db down"}})", "Error when getting recent programs: db down"},
        {QByteArray(R"({"code":200,"data":[)") + row("b") + "," + row("c").replace(R"("createAt":"c",)", "") + "]}",
         "data[1].createAt"},
        {R"({"code":4010001,"error":{"message":"expired"}})", "Error when getting recent programs: expired"},
    };
    qsizetype sent = 1;
    for (const auto& [caseBody, message] : cases) {
        // Copied into a plain local so the lambda can capture it by reference.
        const QByteArray body = caseBody;
        peer->setScript([&](const Request&) { return Response::json(body); });
        LogCapture capture;
        model.fetchNewSnippets();
        // Each fetch adds one request, so the expected count climbs from 2.
        waitIdle(++sent);
        EXPECT_EQ(ids(model.newSnippets()), QStringList{"a"});
        const auto records = capture.records("SnippetCenter");
        ASSERT_EQ(records.size(), 1) << body.constData();
        EXPECT_EQ(records[0].level, LogLevel::error);
        // Exactly one error record per failure, under the SnippetCenter category, with no
        // metadata.
        EXPECT_TRUE(records[0].message.startsWith("error when loading new snippets: "));
        EXPECT_TRUE(records[0].message.contains(message)) << records[0].message.toStdString();
        EXPECT_TRUE(records[0].metadata.isEmpty());
    }

    // A recommendation row with a numeric uuid does not decode, so recommendations stay unset and
    // one record is logged.
    peer->setScript([](const Request&) { return Response::json(R"({"code":200,"data":[{"recommendationUuid":1}]})"); });
    LogCapture capture;
    await(model.loadRecommendations());
    EXPECT_FALSE(model.recommendations());
    EXPECT_EQ(capture.records("SnippetCenter").size(), 1);
}

TEST_F(SnippetCenterTest, StartsInTheSameTurnBothRunButALaterOneIsRefused) {
    peer->setScript([](const Request& r) {
        return Response::json(r.path() == "/rest/programRecommendation" ? rows({"r"}, recommendation) : rows({"p"}));
    });
    // Refused: by then a feed is in flight.
    onceLoading([this] { model.fetchNewSnippets(); });
    // Both calls come in the same turn, before either feed has started, so both are accepted. The
    // fetch made on the loading edge is refused, which leaves two requests.
    model.fetchNewSnippets();
    model.fetchRecommendations();
    EXPECT_FALSE(model.isLoading()); // the feeds begin on a later turn
    waitIdle(2);
    // A short extra wait shows that no late third request arrives.
    QTest::qWait(50);
    EXPECT_EQ(peer->requests().size(), 2);
    EXPECT_TRUE(model.newSnippets());
    EXPECT_TRUE(model.recommendations());
}

TEST_F(SnippetCenterTest, ASearchRefusedWhileOneRunsIsRunAgainWithTheLatestText) {
    peer->setScript([](const Request& r) { return Response::json(rows({r.queryValue("searchText")})); });
    // While the "a" search runs, two more searches are refused. The model keeps the latest text
    // and runs it once afterwards, so the second request carries "abc" and "ab" is never sent.
    onceLoading([this] {
        model.setProgramSearchTest("ab");
        model.serachProgram();
        model.setProgramSearchTest("abc");
        model.serachProgram();
    });
    model.setProgramSearchTest("a");
    model.serachProgram();
    waitIdle(2);
    EXPECT_EQ(peer->requests()[1].queryValue("searchText"), "abc");
    EXPECT_EQ(ids(model.programSearchResult()), QStringList{"abc"});
    QTest::qWait(50);
    // No further request follows that single rerun.
    EXPECT_EQ(peer->requests().size(), 2);
}
