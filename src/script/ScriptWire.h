#pragma once

#include <QByteArray>
#include <QDataStream>
#include <QStringList>
#include <QtGlobal>
#include <optional>

namespace quillmarsh {

// The messages between the application and its script process, over a
// stream socket: a 32-bit little-endian length, then the message type and
// its fields in a QDataStream. Neither side takes a message longer than
// maximumBytes; the application takes anything it cannot read from the
// script process for a fault of its engine.
namespace ScriptWire {

// A text takes 4 bytes and 2 a UTF-16 character, so a done() result holds
// a little less than 128 Mi characters in all (2^27 characters no longer
// fit): the script process refuses a larger result before it is sent, and
// the block fails saying so. The application copies a message a few times
// while it decodes it.
constexpr quint32 maximumBytes = 256u << 20;
// The bytes of a text in a message.
constexpr qint64 textBytes(qsizetype characters) {
    return 4 + 2 * qint64(characters);
}
// A log line or failure text is cut to this many characters in the script
// process, before it crosses: the application keeps what scripts log.
constexpr qsizetype maximumLogCharacters = 1 << 16;
// The text, cut to `maximum` characters (a surrogate pair is never split)
// with a note of how many were cut.
QString cutText(const QString& text, qsizetype maximum = maximumLogCharacters);

enum class Type : quint8 {
    // To the script process.
    run = 1,           // turn, flags, fetch limit, fetch time-out, program
    reset,             // generation: a fresh context; answered by resetDone
    stopTransfers,     //
    reply,             // id, ok, text: the answer to a request below
    sleepNext,         // the run's watch came to nothing: its next hand-off is not watched for
    // From the script process.
    log = 32,          // label, level, message, metadata
    done,              // id (0: no callback), turn, texts or encoded, isTexts
    doneAnswered,      // id: the script's callback got the refusal
    failed,            // turn, stopped, message
    contextValue,      // id, name (waits for its reply)
    storageFolder,     // id (waits for its reply)
    showForm,          // id, form JSON text
    showTable,         // id, table JSON text
    openUrl,           // id, url
    resetDone,         // generation
};

// What a run may use of the document, as it was when the run started.
enum RunFlag : quint8 {
    hasDocument = 1, // the evaluator context is alive: scripts get their globals
    hasForm = 2,
    hasTable = 4,
    // The application waits for this run on another core: its next message
    // is likely a moment away, worth watching for before sleeping.
    watchForNext = 8,
};

// The exit status of a script process whose script went past its memory
// bound (an allocation failed, or the engine faulted at the bound).
constexpr int outOfMemoryStatus = 86;

// A whole message, length included.
class Writer {
public:
    explicit Writer(Type type);
    template <typename T>
    Writer& operator<<(const T& value) {
        m_stream << value;
        return *this;
    }
    // The message with its length filled in.
    QByteArray finish();

private:
    QByteArray m_bytes;
    QDataStream m_stream;
};

// Reads the fields of one message's body (the type already taken).
class Reader {
public:
    explicit Reader(const QByteArray& body);
    template <typename T>
    Reader& operator>>(T& value) {
        m_stream >> value;
        return *this;
    }
    // A list whose announced count the message cannot hold is corrupt data.
    Reader& operator>>(QStringList& value);
    // All fields were there and nothing more.
    bool ok() const { return m_stream.status() == QDataStream::Ok && m_stream.atEnd(); }

private:
    QDataStream m_stream;
};

// Collects bytes as they come and cuts them into messages.
class Frames {
public:
    void append(const char* data, qsizetype size) { m_buffer.append(data, size); }
    // The next whole message (type, then body), if one has come; nullopt and
    // `tooLong` set when the next one announces more than maximumBytes.
    std::optional<QByteArray> next();
    bool tooLong() const { return m_tooLong; }

private:
    QByteArray m_buffer;
    qsizetype m_start = 0;
    bool m_tooLong = false;
};

// Writes all of `bytes` to a blocking socket; false once the peer is gone.
bool writeAll(int fd, const QByteArray& bytes);

} // namespace ScriptWire

} // namespace quillmarsh
