#pragma once

#include "chat/ChatMessage.h"

#include <QList>
#include <QString>
#include <exception>
#include <memory>
#include <optional>

namespace quillmarsh {

class SqliteDatabase;

// What a load hands back: the stored transcript, and the conversation state
// to continue from when the last stored message is the assistant's.
struct LoadedHistory {
    QList<ChatMessage> messages;
    std::optional<QString> parentMessageId;
    std::optional<QString> conversationId;
};

// The transcript of one snippet in the table "chat_history" of its
// "<namespace>.program/db.sqlite3". One connection at a time (opening another
// namespace replaces it); used by one thread at a time.
class ChatHistoryStore {
public:
    ChatHistoryStore();
    ~ChatHistoryStore();
    ChatHistoryStore(const ChatHistoryStore&) = delete;
    ChatHistoryStore& operator=(const ChatHistoryStore&) = delete;

    // Opens (creating when missing) the namespace's database, makes sure of
    // the table and loads it. Nothing happens, and nothing is returned, without
    // a namespace. Throws EvaluationError, SqliteError.
    std::optional<LoadedHistory> openDatabase(const std::optional<QString>& nameSpace);
    void createTable();
    // Every row in insertion order; a row that cannot be read is skipped with an
    // error record, so that one bad row does not lock the transcript away.
    LoadedHistory loadMessages();
    // Inserts or updates the row of message.messageId; the conversation columns
    // take the client's current state, not the message's own.
    void saveMessageToDb(const ChatMessage& message, const QString& parentMessageId, const QString& conversationId);
    // Writes the messages after lastSaveMessageId (all of them when it is absent
    // or unknown) in order; the first failure is logged and ends the pass.
    // Returns how many were written.
    int savePass(const QList<ChatMessage>& snapshot, const std::optional<QString>& lastSaveMessageId,
                 const std::optional<QString>& parentMessageId, const std::optional<QString>& conversationId);

    bool isOpen() const { return bool(m_db); }
    const std::optional<QString>& openedNamespace() const { return m_namespace; }

    // "yyyy-MM-dd'T'HH:mm:ss.SSS" in UTC, no zone suffix.
    static QString formatSentDate(const QDateTime& date);
    static QDateTime parseSentDate(const QString& text);

private:
    SqliteDatabase& database();

    std::unique_ptr<SqliteDatabase> m_db;
    std::optional<QString> m_namespace;
};

// The description of a chat failure for log records: case("message") for our
// own errors, SQLite's or the reader's text otherwise.
QString describeChatError(const std::exception_ptr& error);

} // namespace quillmarsh
