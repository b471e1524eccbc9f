/*
 * Checks how ChatHistoryStore keeps a chat transcript in an SQLite file inside the cache
 * directory, one file per namespace. The tests open the same file directly through SqliteDatabase
 * to seed it or read its raw rows. They load the saved transcript through a second store to check
 * what comes back. openDatabase must be given a namespace before saving, and savePass writes a
 * snapshot in order and stops at the first failed write.
 */
#include "ChatTestSupport.h"
#include "support/LogCapture.h"
#include "support/TempCache.h"

#include "chat/ChatHistoryStore.h"
#include "core/CommonUtility.h"
#include "script/SqliteDatabase.h"

#include <QDir>
#include <QFileInfo>
#include <gtest/gtest.h>

using namespace quillmarsh;
using namespace quillmarsh::test;

namespace {

// Each test gets its own temporary cache and a store that has not opened anything.
class ChatHistoryStoreTest : public ::testing::Test {
protected:
    TempCache cache;
    ChatHistoryStore store;

    // Builds the database path for a namespace: a ".program" folder named after it in the cache,
    // holding db.sqlite3.
    QString databasePath(const QString& nameSpace) const {
        return cache.cachePath() + "/" + nameSpace + ".program/db.sqlite3";
    }
    std::unique_ptr<SqliteDatabase> openFile(const QString& nameSpace) const {
        return SqliteDatabase::open(databasePath(nameSpace));
    }
};

} // namespace

TEST_F(ChatHistoryStoreTest, WithoutANamespaceNothingIsOpened) {
    // With no namespace nothing is opened, and no file or folder is made in the cache.
    EXPECT_FALSE(store.openDatabase(std::nullopt));
    EXPECT_FALSE(store.isOpen());
    EXPECT_TRUE(QDir(cache.cachePath()).entryList(QDir::NoDotAndDotDot | QDir::AllEntries).isEmpty());
    try {
        // Saving before any database is open throws an EvaluationError.
        store.saveMessageToDb(userMessage("x"), "", "");
        ADD_FAILURE();
    } catch (const EvaluationError& e) {
        EXPECT_EQ(e.message(), "Db is not initialized");
    }
}

TEST_F(ChatHistoryStoreTest, FirstOpenMakesTheTableBesideTheScriptStorage) {
    {
        // Seeds a key-value table with one row in the namespace's file before the store first
        // opens it; the inner block closes this handle first.
        QDir().mkpath(cache.cachePath() + "/snippet-1.program");
        auto db = openFile("snippet-1");
        db->execute("CREATE TABLE key_value (key TEXT PRIMARY KEY NOT NULL, value BLOB NOT NULL)");
        db->execute("INSERT INTO key_value VALUES ('k', x'01')");
    }
    const auto loaded = store.openDatabase(QString("snippet-1"));
    ASSERT_TRUE(loaded);
    // A new table has no messages and no conversation state.
    EXPECT_TRUE(loaded->messages.isEmpty());
    EXPECT_FALSE(loaded->parentMessageId);
    // Opening twice must not make a second table or drop rows, so the seeded table still holds its
    // one row.
    EXPECT_TRUE(store.openDatabase(QString("snippet-1"))); // twice: one table, rows kept
    auto db = openFile("snippet-1");
    auto count = db->prepare("SELECT COUNT(*) FROM key_value");
    ASSERT_TRUE(count.step());
    EXPECT_EQ(count.columnInt64(0), 1);
    // Each column is described by name, type, not-null flag and primary key flag: only id is the
    // key, and every column is not null.
    auto columns = db->prepare("SELECT name, type, \"notnull\", pk FROM pragma_table_info('chat_history')");
    QStringList described;
    while (columns.step())
        described << QString("%1 %2 %3 %4").arg(columns.columnText(0), columns.columnText(1)).arg(columns.columnInt64(2)).arg(columns.columnInt64(3));
    EXPECT_EQ(described, (QStringList{"id TEXT 1 1", "parent_message_id TEXT 1 0", "conversation_id TEXT 1 0",
                                      "content BLOB 1 0", "sent_date TEXT 1 0", "sender_id TEXT 1 0",
                                      "sender_display_name TEXT 1 0", "type TEXT 1 0"}));
}

TEST_F(ChatHistoryStoreTest, RowsHoldTheColumnsAndReloadInInsertionOrder) {
    store.openDatabase(QString("s"));
    ChatMessage first = userMessage("hello", "A");
    first.sentDate = QDateTime(QDate(2026, 3, 4), QTime(13, 45, 10, 123), Qt::UTC);
    const ChatMessage second = assistantMessage("*hi*", "B", "CONV");
    // The parent and conversation ids are passed beside the message and stored in their own
    // columns.
    store.saveMessageToDb(first, "", "");
    store.saveMessageToDb(second, "B", "CONV");
    first.type = ChatMessageType::text("hello again");
    // Saving the same id again replaces the content and both ids while the row stays first in
    // rowid order.
    store.saveMessageToDb(first, "B", "CONV"); // an update keeps the row's place

    auto db = openFile("s");
    // Content is read as text for checking, while typeof shows that it is stored as a blob.
    auto rows = db->prepare("SELECT id, parent_message_id, conversation_id, CAST(content AS TEXT), sent_date, sender_id, "
                            "sender_display_name, type, typeof(content) FROM chat_history ORDER BY rowid");
    ASSERT_TRUE(rows.step());
    EXPECT_EQ(rows.columnText(0), "A");
    EXPECT_EQ(rows.columnText(1), "B");
    EXPECT_EQ(rows.columnText(2), "CONV");
    EXPECT_EQ(QJsonDocument::fromJson(rows.columnText(3).toUtf8()).object(),
              QJsonDocument::fromJson(R"({"text":{"_0":"hello again"}})").object());
    // The sent date is stored to the millisecond with no zone suffix.
    EXPECT_EQ(rows.columnText(4), "2026-03-04T13:45:10.123");
    // Sender id and display name are stored separately, and the type column repeats the content's
    // case key.
    EXPECT_EQ(rows.columnText(5), "YOU");
    EXPECT_EQ(rows.columnText(6), "You");
    EXPECT_EQ(rows.columnText(7), "text");
    EXPECT_EQ(rows.columnText(8), "blob");
    ASSERT_TRUE(rows.step());
    EXPECT_EQ(rows.columnText(0), "B");
    EXPECT_EQ(rows.columnText(3), R"({"markdown":{"_0":"*hi*"}})");
    EXPECT_EQ(rows.columnText(7), "markdown");
    EXPECT_FALSE(rows.step());

    ChatHistoryStore other;
    const auto loaded = other.openDatabase(QString("s"));
    ASSERT_EQ(loaded->messages.size(), 2);
    // Messages compare by id and content only, so the date and the display name are checked
    // separately.
    EXPECT_EQ(loaded->messages[0], first);
    EXPECT_EQ(loaded->messages[0].sentDate, first.sentDate);
    EXPECT_EQ(loaded->messages[0].sender.displayName, "You");
    EXPECT_EQ(loaded->messages[1], second);
    // The last message is the assistant's: the next prompt continues its conversation.
    EXPECT_EQ(loaded->parentMessageId, "B");
    EXPECT_EQ(loaded->conversationId, "CONV");
}

TEST_F(ChatHistoryStoreTest, ConversationStateComesOnlyFromAnAssistantMessageAtTheEnd) {
    store.openDatabase(QString("s"));
    store.saveMessageToDb(assistantMessage("a", "B", "CONV"), "", "");
    store.saveMessageToDb(userMessage("u"), "", "");
    const auto loaded = ChatHistoryStore().openDatabase(QString("s"));
    EXPECT_EQ(loaded->messages.size(), 2);
    // The last row is the user's, so neither id is loaded.
    EXPECT_FALSE(loaded->parentMessageId);
    EXPECT_FALSE(loaded->conversationId);
}

TEST_F(ChatHistoryStoreTest, AnUnreadableRowIsSkippedWithARecord) {
    store.openDatabase(QString("s"));
    store.saveMessageToDb(userMessage("kept 1", "A"), "", "");
    {
        auto db = openFile("s");
        // Writes two rows the store cannot read straight into the table: one with two case keys in
        // its content, and one whose date is not in the stored format.
        db->execute(R"(INSERT INTO chat_history VALUES ('BAD', '', '', '{"text":{"_0":"a"},"markdown":{"_0":"b"}}', )"
                    R"('2026-01-01T00:00:00.000', 'YOU', 'You', 'text'))");
        db->execute(R"(INSERT INTO chat_history VALUES ('BADDATE', '', '', '{"text":{"_0":"a"}}', 'yesterday', 'YOU', 'You', 'text'))");
    }
    store.saveMessageToDb(userMessage("kept 2", "Z"), "", "");
    LogCapture log;
    // The reader starts after the capture, so both skip records are caught.
    const auto loaded = ChatHistoryStore().openDatabase(QString("s"));
    // Only the two readable rows come back, in their order, and each skipped row leaves one error
    // record under "Chat".
    ASSERT_EQ(loaded->messages.size(), 2);
    EXPECT_EQ(loaded->messages[0].messageId, "A");
    EXPECT_EQ(loaded->messages[1].messageId, "Z");
    const auto records = log.records("Chat");
    ASSERT_EQ(records.size(), 2);
    EXPECT_TRUE(records[0].message.contains("Invalid number of keys found, expected one."));
    EXPECT_EQ(records[0].level, LogLevel::error);
    EXPECT_EQ(records[0].metadata.value("showInConsole"), "true");
}

TEST_F(ChatHistoryStoreTest, NamespacesThatAreNoFileNameAreHashedInsideTheCache) {
    const QString hostile = "../../escape";
    // A namespace with path parts is not used as a folder name; its SHA-256 hex digest is used
    // instead, so the file stays inside the cache.
    store.openDatabase(hostile);
    store.saveMessageToDb(userMessage("x"), "", "");
    const QString hashed = *CommonUtility::sha256Hex(hostile);
    EXPECT_TRUE(QFileInfo::exists(databasePath(hashed)));
    EXPECT_FALSE(QFileInfo::exists(cache.cachePath() + "/../../escape.program"));
}

TEST_F(ChatHistoryStoreTest, APassStopsAtTheFirstFailureAndLogsIt) {
    store.openDatabase(QString("s"));
    {
        // A trigger makes the write of one id fail, as a full disk would.
        auto db = openFile("s");
        db->execute("CREATE TRIGGER refuse BEFORE INSERT ON chat_history WHEN NEW.id = 'B' "
                    "BEGIN SELECT RAISE(ABORT, 'disk is full'); END");
    }
    const QList<ChatMessage> snapshot{userMessage("1", "A"), userMessage("2", "B"), userMessage("3", "C")};
    LogCapture log;
    // With no bookmark the pass starts at the first message: A is written, B fails, and C is not
    // tried. That gives a count of 1 and one logged record.
    EXPECT_EQ(store.savePass(snapshot, std::nullopt, std::nullopt, std::nullopt), 1);
    const auto records = log.records("Chat");
    ASSERT_EQ(records.size(), 1);
    EXPECT_TRUE(records[0].message.startsWith("saveMessageToDb error: ")) << records[0].message.toStdString();
    EXPECT_TRUE(records[0].message.contains("disk is full"));
    // A pass after a bookmark starts behind it.
    EXPECT_EQ(store.savePass(snapshot, QString("B"), std::nullopt, std::nullopt), 1);
    // The file then holds A and C.
    const auto loaded = ChatHistoryStore().openDatabase(QString("s"));
    ASSERT_EQ(loaded->messages.size(), 2);
    EXPECT_EQ(loaded->messages[1].messageId, "C");
}
