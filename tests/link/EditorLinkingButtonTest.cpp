/*
 * Tests drive the editor-linking button against a local peer through the PairedLink fixture. A
 * click opens the scanner sheet, the sheet's URL pairs the manager, and a click while connected
 * unpairs again. ButtonOnScreen adds a shown button and a log capture. Its errors() gathers the
 * "Connection" records and checks that each one is an error flagged for the console. Every waitFor
 * polls for up to linkWaitMs before giving up.
 */
#include "LinkTestSupport.h"

#include "link/CodeScanner.h"
#include "link/EditorLinkingButton.h"
#include "support/LogCapture.h"

using namespace quillmarsh;
using namespace quillmarsh::test;
using Fault = EditorLinkPeer::Fault;

namespace {

struct ButtonOnScreen : PairedLink {
    ButtonOnScreen() : button(&manager) {
        // The source is a lambda, so it builds the URL from the peer's port each time it is
        // called, and the test later expects a second presentation to carry a different URL.
        button.setPairingURLSource([this] { return ConnectionManager::pairingURL(peer.port()); });
        button.show();
    }
    // Messages come back in logging order, and any record that is not an error flagged for the
    // console fails the test inside this helper.
    QStringList errors() const {
        QStringList found;
        for (const auto& r : log.records(QStringLiteral("Connection"))) {
            EXPECT_EQ(r.level, LogLevel::error);
            EXPECT_EQ(r.metadata.value(QStringLiteral("showInConsole")), QStringLiteral("true"));
            found << r.message;
        }
        return found;
    }
    // Members initialise in declaration order, so the capture exists before the button is built
    // and outlives it.
    LogCapture log;
    EditorLinkingButton button;
};

} // namespace

TEST(EditorLinkingButton, PairsThroughTheSheetAndUnpairsOnTap) {
    ButtonOnScreen s;
    EXPECT_FALSE(s.button.isAnimating());
    QTest::mouseClick(&s.button, Qt::LeftButton);
    ASSERT_TRUE(s.button.isShowingScanner());
    const QString first = s.button.scanner()->simulateData();
    // The sheet hands its URL back as soon as it appears, and closes.
    ASSERT_TRUE(waitFor([&] { return s.manager.isConnected(); }));
    EXPECT_FALSE(s.button.isShowingScanner());
    EXPECT_EQ(s.peer.pairings(), 1);
    EXPECT_TRUE(s.button.isAnimating());
    // The angle moving past zero shows the ring's animation is actually ticking, not just flagged.
    ASSERT_TRUE(waitFor([&] { return s.button.ringAngle() > 0; }));

    QTest::mouseClick(&s.button, Qt::LeftButton);
    EXPECT_FALSE(s.manager.isConnected());
    EXPECT_FALSE(s.button.isShowingScanner());
    EXPECT_FALSE(s.button.isAnimating());
    // Unpairing resets the ring to its starting angle as well as stopping it.
    EXPECT_EQ(s.button.ringAngle(), 0);

    // A second presentation carries a fresh URL, and pairs again.
    QTest::qWait(5);
    QTest::mouseClick(&s.button, Qt::LeftButton);
    ASSERT_TRUE(s.button.isShowingScanner());
    EXPECT_NE(s.button.scanner()->simulateData(), first);
    ASSERT_TRUE(waitFor([&] { return s.manager.isConnected(); }));
    EXPECT_TRUE(s.button.isAnimating());
    EXPECT_EQ(s.button.scannedCode(), std::nullopt);
    EXPECT_TRUE(s.errors().isEmpty());

    // Hidden, the ring stops.
    s.button.hide();
    EXPECT_FALSE(s.button.isAnimating());
}

TEST(EditorLinkingButton, FailedPairingsAreLoggedOnce) {
    ButtonOnScreen s;
    s.peer.setFault(QStringLiteral("pair"), Fault::code500);
    QTest::mouseClick(&s.button, Qt::LeftButton);
    // Exact equality on the next line also proves a single failed pairing writes only one record.
    ASSERT_TRUE(waitFor([&] { return !s.errors().isEmpty(); }));
    EXPECT_EQ(s.errors(), QStringList{QStringLiteral(
                              "failed to connect: the response in invalid, due to error code, json: {\"code\":500}")});
    EXPECT_FALSE(s.manager.isConnected());
    EXPECT_FALSE(s.button.isShowingScanner());

    // A network failure is written with its own description.
    s.log.clear();
    // Nothing is expected to listen on port 1 of the loopback address, so the connect is refused.
    s.button.setPairingURLSource([] { return QStringLiteral("http://127.0.0.1:1/createSession?timestamp=1&token=A"); });
    QTest::mouseClick(&s.button, Qt::LeftButton);
    ASSERT_TRUE(waitFor([&] { return !s.errors().isEmpty(); }));
    // Only the prefix is fixed, because the rest of the network description may vary.
    EXPECT_TRUE(s.errors()[0].startsWith(QStringLiteral("failed to connect: Connection refused"))) << s.errors()[0].toStdString();

    // An error handed over by the sheet.
    s.log.clear();
    // Calling the handler directly with an exception skips the peer entirely, which the pairing
    // count below confirms.
    s.button.scanHandler(std::make_exception_ptr(ConnectionError::invalidUrl(QStringLiteral("x"))), QString());
    EXPECT_EQ(s.errors(), QStringList{QStringLiteral("failed to connect: invalidUrl(\"x\")")});
    EXPECT_EQ(s.peer.pairings(), 0);
}
