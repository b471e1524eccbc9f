/*
 * Keeps chat messages in a SQLite table inside the program folder of a namespace. openDatabase
 * must run first: it creates the folder, opens the file, makes the table and loads every row; each
 * later call goes through database(), which throws while no database is open. Loading skips and
 * logs rows that fail to decode. savePass writes the snapshot's messages after the last saved one,
 * each in its own transaction, and stops at the first failure. Dates are stored as UTC text in one
 * fixed format with milliseconds.
 */
#include "chat/ChatHistoryStore.h"

#include "core/EvaluationError.h"
#include "core/JsonCoding.h"
#include "core/Logger.h"
#include "core/ProgramFolder.h"
#include "script/SqliteDatabase.h"

#include <QDir>

namespace quillmarsh {

namespace {

// A function-local static, so the logger is built on first use.
const Logger& logger() {
    static const Logger instance(QStringLiteral("Chat"));
    return instance;
}

// The text carries no zone: writing converts to UTC and reading marks the result as UTC, so a date
// saved in any zone reads back as the same instant, to the millisecond.
const QString dateFormat = QStringLiteral("yyyy-MM-dd'T'HH:mm:ss.zzz");

// Columns in the order of the table.
constexpr auto selectAll = "SELECT id, parent_message_id, conversation_id, content, sent_date, sender_id, "
                           "sender_display_name, type FROM chat_history";

} // namespace

// The exception is rethrown to pick a description by its type; the named types come before
// std::exception and the catch-all, so anything thrown still yields some text.
QString describeChatError(const std::exception_ptr& error) {
    try {
        std::rethrow_exception(error);
    } catch (const EvaluationError& e) {
        return e.fullDescription();
    } catch (const DecodingError& e) {
        return e.fullDescription();
    } catch (const SqliteError& e) {
        return e.message();
    } catch (const std::exception& e) {
        return QString::fromUtf8(e.what());
    } catch (...) {
        return QStringLiteral("unknown error");
    }
}

ChatHistoryStore::ChatHistoryStore() = default;
ChatHistoryStore::~ChatHistoryStore() = default;

QString ChatHistoryStore::formatSentDate(const QDateTime& date) { return date.toUTC().toString(dateFormat); }

// Text in another format gives an invalid QDateTime, which loadMessages checks for.
QDateTime ChatHistoryStore::parseSentDate(const QString& text) {
    QDateTime date = QDateTime::fromString(text, dateFormat);
    date.setTimeSpec(Qt::UTC);
    return date;
}

SqliteDatabase& ChatHistoryStore::database() {
    // m_db stays empty until openDatabase sets it.
    if (!m_db)
        throw EvaluationError::unknownError(QStringLiteral("Db is not initialized"));
    return *m_db;
}

std::optional<LoadedHistory> ChatHistoryStore::openDatabase(const std::optional<QString>& nameSpace) {
    // Without a namespace nothing is opened, and m_db and m_namespace are left as they were.
    if (!nameSpace)
        return std::nullopt;
    // The same folder (and safe-name rule) as the snippet's script storage.
    const QString folder = ProgramFolder::path(*nameSpace);
    // mkpath also succeeds when the folder already exists.
    if (!QDir().mkpath(folder))
        throw EvaluationError::cachingFailure(QStringLiteral("cannot create directory %1").arg(folder));
    m_db = SqliteDatabase::open(folder + QStringLiteral("/db.sqlite3"));
    // The namespace is recorded only once open has returned.
    m_namespace = nameSpace;
    // The table is made before loading, so a new file loads as an empty history.
    createTable();
    return loadMessages();
}

void ChatHistoryStore::createTable() {
    database().execute(QStringLiteral(
        "CREATE TABLE IF NOT EXISTS chat_history (id TEXT PRIMARY KEY NOT NULL, parent_message_id TEXT NOT NULL, "
        "conversation_id TEXT NOT NULL, content BLOB NOT NULL, sent_date TEXT NOT NULL, sender_id TEXT NOT NULL, "
        "sender_display_name TEXT NOT NULL, type TEXT NOT NULL)"));
}

LoadedHistory ChatHistoryStore::loadMessages() {
    // With no ORDER BY, rows come in whatever order SQLite returns them.
    SqliteStatement select = database().prepare(QString::fromLatin1(selectAll));
    LoadedHistory loaded;
    while (select.step()) {
        // The id is read before the try, so a skipped row can still be named in the log.
        const QString id = select.columnText(0);
        try {
            // A row with a NULL in any of the eight columns is skipped instead of read as empty
            // values.
            for (int column = 0; column < 8; ++column)
                if (select.columnIsNull(column))
                    throw DecodingError(QString(), QStringLiteral("a column holds no value"));
            ChatMessage message;
            message.sender = {select.columnText(5), select.columnText(6)};
            message.messageId = id;
            message.parentMessageId = select.columnText(1);
            message.conversationId = select.columnText(2);
            message.sentDate = parseSentDate(select.columnText(4));
            if (!message.sentDate.isValid())
                throw DecodingError(QString(), QStringLiteral("Date string does not match format expected by formatter."));
            message.type = ChatMessageType::fromData(select.columnBlob(3));
            loaded.messages << message;
        } catch (const DecodingError& e) {
            // The id is cut to 64 characters in the log; the row is skipped and loading goes on.
            logger().error(QStringLiteral("chat history row %1 skipped: %2").arg(id.left(64), e.fullDescription()),
                           {{QStringLiteral("showInConsole"), QStringLiteral("true")}});
        }
    }
    // When the last loaded message is not from the user, its id and conversation become the parent
    // and conversation of the next request; an empty history or a last user message leaves them as
    // LoadedHistory defaults them.
    if (!loaded.messages.isEmpty() && !loaded.messages.last().isFromUser()) {
        loaded.parentMessageId = loaded.messages.last().messageId;
        loaded.conversationId = loaded.messages.last().conversationId;
    }
    return loaded;
}

void ChatHistoryStore::saveMessageToDb(const ChatMessage& message, const QString& parentMessageId,
                                       const QString& conversationId) {
    SqliteDatabase& db = database();
    // Encoded once, outside the transaction, and used in either statement.
    const QByteArray content = message.type.toData();
    const QString sentDate = formatSentDate(message.sentDate);
    db.transaction([&] {
        // Count, then update or insert, in one transaction: saving a message whose id is already
        // stored replaces its row instead of breaking the primary key.
        SqliteStatement count = db.prepare(QStringLiteral("SELECT COUNT(*) FROM chat_history WHERE id = ?1"));
        count.bind(1, message.messageId);
        count.step();
        const bool exists = count.columnInt64(0) > 0;
        SqliteStatement write = db.prepare(
            exists ? QStringLiteral("UPDATE chat_history SET content = ?2, parent_message_id = ?3, conversation_id = ?4, "
                                    "sent_date = ?5, sender_id = ?6, sender_display_name = ?7, type = ?8 WHERE id = ?1")
                   : QStringLiteral("INSERT INTO chat_history (id, content, parent_message_id, conversation_id, "
                                    "sent_date, sender_id, sender_display_name, type) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8)"));
        // Both statements use the same numbered parameters, so one binding sequence fits either.
        write.bind(1, message.messageId)
            .bind(2, content)
            .bind(3, parentMessageId)
            .bind(4, conversationId)
            .bind(5, sentDate)
            .bind(6, message.sender.senderId)
            .bind(7, message.sender.displayName)
            .bind(8, message.type.caseName());
        write.run();
    });
}

int ChatHistoryStore::savePass(const QList<ChatMessage>& snapshot, const std::optional<QString>& lastSaveMessageId,
                               const std::optional<QString>& parentMessageId,
                               const std::optional<QString>& conversationId) {
    // E.g. snapshot [a, b, c] with last saved "b" gives start 2 and writes only c; an id not found
    // leaves start at 0, so the whole snapshot is written and stored rows are updated.
    qsizetype start = 0;
    if (lastSaveMessageId) {
        for (qsizetype i = 0; i < snapshot.size(); ++i)
            if (snapshot.at(i).messageId == *lastSaveMessageId) {
                start = i + 1;
                break;
            }
    }
    int written = 0;
    for (qsizetype i = start; i < snapshot.size(); ++i) {
        try {
            // Every message in the pass gets the same parent and conversation; an absent one is
            // stored as an empty string.
            saveMessageToDb(snapshot.at(i), parentMessageId.value_or(QString()), conversationId.value_or(QString()));
            ++written;
        } catch (...) {
            logger().error(QStringLiteral("saveMessageToDb error: ") + describeChatError(std::current_exception()),
                           {{QStringLiteral("showInConsole"), QStringLiteral("true")}});
            // Later messages are not tried; the count returned is the number written before the
            // failure.
            break;
        }
    }
    return written;
}

} // namespace quillmarsh
