/*
 * Checks the JSON forms of the chat frames: requests sent to the chat service, replies read from
 * it, the content of a message, and how messages compare. Requests are written with toData and
 * read back with fromData. Replies and content are read with fromData, which throws DecodingError
 * for a frame that does not match. All reply cases run through one loop that records whether
 * reading threw.
 */
#include "chat/ChatFrames.h"
#include "chat/ChatMessage.h"
#include "core/JsonCoding.h"

#include <QJsonDocument>
#include <gtest/gtest.h>

using namespace quillmarsh;

namespace {

// Returns the top-level keys of a JSON object, sorted so comparisons do not depend on key order.
QStringList keys(const QByteArray& json) {
    QStringList k = QJsonDocument::fromJson(json).object().keys();
    k.sort();
    return k;
}

} // namespace

TEST(ChatFramesTest, RequestsWriteOnlyThePresentKeys) {
    MessageReq ping;
    ping.ping = true;
    ping.messageId = newChatId();
    // Absent optional fields are left out entirely rather than written as null.
    EXPECT_EQ(keys(ping.toData()), (QStringList{"messageId", "ping"}));
    EXPECT_FALSE(ping.toData().contains("null"));
    // New chat ids have 36 characters, all upper case.
    EXPECT_EQ(ping.messageId.size(), 36);
    EXPECT_EQ(ping.messageId, ping.messageId.toUpper());

    MessageReq prompt;
    prompt.messageId = "M";
    prompt.prompt = "hi";
    EXPECT_EQ(keys(prompt.toData()), (QStringList{"messageId", "prompt"}));
    prompt.ticket = 7;
    prompt.conversationId = "C";
    prompt.parentMessageId = "P";
    const MessageReq back = MessageReq::fromData(prompt.toData());
    EXPECT_EQ(back.ticket, 7);
    EXPECT_EQ(back.conversationId, "C");
    EXPECT_EQ(back.parentMessageId, "P");
    // A field that was never set reads back as false.
    EXPECT_FALSE(back.ping);
}

TEST(ChatFramesTest, RepliesReadAsAWholeOrNotAtAll) {
    const QByteArray payload = R"("payload":{"role":"assistant","parentMessageId":"P","id":"I","conversationId":"C","text":"t")";
    // payload + "}" closes the reply; payload + ",..." adds keys to it.
    struct Case {
        QByteArray json;
        bool reads;
    };
    // A reply is read only when every present part is complete and of the right type. A payload
    // lacking "text", a ticket with a missing, string or fractional number, or a pong that is not
    // a bool makes the whole frame fail. Unknown keys and a null error are accepted.
    const QList<Case> cases{
        {R"({"pong":true})", true},
        {"{}", true},
        {R"({"error":null})", true},
        {"{" + payload + R"(},"extra":1})", true},
        {"{" + payload + R"(,"more":[1]}})", true},
        {R"({"payload":{"role":"a","parentMessageId":"P","id":"I","conversationId":"C"}})", false},
        {R"({"pong":true,"payload":{"role":"a"}})", false},
        {R"({"ticket":{"ticket":1,"currentTicket":2,"ticketCounter":3}})", true},
        {R"({"ticket":{"ticket":"1","currentTicket":2,"ticketCounter":3}})", false},
        {R"({"ticket":{"ticket":1,"currentTicket":2}})", false},
        {R"({"ticket":{"ticket":1.5,"currentTicket":2,"ticketCounter":3}})", false},
        {R"({"pong":"yes"})", false},
        {R"([])", false},
        {"not json", false},
    };
    for (const Case& c : cases) {
        bool read = true;
        try {
            MessageResp::fromData(c.json);
        } catch (const DecodingError&) {
            read = false;
        }
        EXPECT_EQ(read, c.reads) << c.json.toStdString();
    }
    const MessageResp pong = MessageResp::fromData(R"({"pong":true})");
    EXPECT_EQ(pong.pong, true);
    EXPECT_FALSE(pong.error || pong.messageId || pong.payload || pong.ticket);
    // A null error is read as no error.
    EXPECT_FALSE(MessageResp::fromData(R"({"error":null})").error);
    const MessageResp ticket = MessageResp::fromData(R"({"ticket":{"ticket":4,"currentTicket":9,"ticketCounter":12}})");
    // The difference here is 12 minus 9, which gives 3.
    EXPECT_EQ(ticket.ticket->ticketCounter - ticket.ticket->currentTicket, 3);
}

TEST(ChatFramesTest, ContentHasExactlyOneCaseKey) {
    EXPECT_EQ(ChatMessageType::fromData(R"({"markdown":{"_0":""}})"), ChatMessageType::markdown(""));
    // Keys other than the known cases are ignored.
    EXPECT_EQ(ChatMessageType::fromData(R"({"text":{"_0":"a"},"other":1})"), ChatMessageType::text("a"));
    // Both no case key and two case keys fail, with the same type mismatch message.
    for (const QByteArray& json : {QByteArray("{}"), QByteArray(R"({"text":{"_0":"a"},"markdown":{"_0":"b"}})")}) {
        try {
            ChatMessageType::fromData(json);
            ADD_FAILURE() << json.toStdString();
        } catch (const DecodingError& e) {
            EXPECT_EQ(e.description(), "Invalid number of keys found, expected one.");
            EXPECT_EQ(e.kind(), DecodingError::Kind::typeMismatch);
        }
    }
    try {
        // A case key whose object lacks "_0" fails as a missing key.
        ChatMessageType::fromData(R"({"text":{}})");
        ADD_FAILURE();
    } catch (const DecodingError& e) {
        EXPECT_EQ(e.kind(), DecodingError::Kind::keyNotFound);
    }
    const auto written = ChatMessageType::markdown("# *x*\n").toData();
    // Written content uses the case name as its key with the value under "_0", and it reads back
    // equal.
    EXPECT_EQ(QJsonDocument::fromJson(written).object(),
              QJsonDocument::fromJson(R"({"markdown":{"_0":"# *x*\n"}})").object());
    EXPECT_EQ(ChatMessageType::fromData(written), ChatMessageType::markdown("# *x*\n"));
}

TEST(ChatFramesTest, MessagesAreEqualByIdAndContentOnly) {
    const QDateTime now = QDateTime::currentDateTimeUtc();
    // a and b differ in sender, parent, conversation and date but share their id and content.
    const ChatMessage a{MessageUser::you(), "ID", "", "", now, ChatMessageType::markdown("x")};
    ChatMessage b{MessageUser::assistant(), "ID", "p", "c", now.addSecs(60), ChatMessageType::markdown("x")};
    EXPECT_EQ(a, b);
    b.type = ChatMessageType::markdown("y");
    EXPECT_NE(a, b);
    b.type = ChatMessageType::text("x");
    // The same text in another case counts as different content.
    EXPECT_NE(a, b);
    // Canonically equivalent texts: e with a combining acute accent and é.
    b.type = ChatMessageType::markdown(QString::fromUtf8("e\u0301"));
    EXPECT_EQ(ChatMessage({MessageUser::you(), "ID", "", "", now, ChatMessageType::markdown(QString::fromUtf8("\u00e9"))}), b);
}
