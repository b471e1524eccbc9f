/*
 * Frames and codes the messages between the application and the script process. Writer builds a
 * message with a length prefix, writeAll pushes it onto the socket, Frames cuts the received bytes
 * back into messages, and Reader decodes the fields of each one. Writer and Reader set up their
 * streams the same way, so both ends agree on the encoding.
 */
#include "script/ScriptWire.h"

#include <QIODevice>
#include <QtEndian>
#include <cerrno>
#include <sys/socket.h>

namespace quillmarsh::ScriptWire {

namespace {

void prepare(QDataStream& stream) {
    // The pinned version keeps QDataStream's encoding of each type the same at both ends.
    stream.setVersion(QDataStream::Qt_6_4);
    // Both ends are this machine: no byte swapping of every character.
    stream.setByteOrder(QDataStream::LittleEndian);
}

} // namespace

Writer::Writer(Type type) : m_stream(&m_bytes, QIODevice::WriteOnly) {
    prepare(m_stream);
    // The zero holds the place of the length, which finish() fills in once the fields are written.
    m_stream << quint32(0) << quint8(type);
}

QByteArray Writer::finish() {
    // The length leaves out its own 4 bytes: a message holding only its type byte gets length 1.
    qToLittleEndian(quint32(m_bytes.size() - sizeof(quint32)), m_bytes.data());
    return std::move(m_bytes);
}

Reader::Reader(const QByteArray& body) : m_stream(body) {
    prepare(m_stream);
}

Reader& Reader::operator>>(QStringList& value) {
    value.clear();
    quint32 count = 0;
    m_stream >> count;
    // Every text takes at least its 4-byte length: a count the bytes left
    // cannot hold is a lie, and reserving for it would exhaust memory.
    if (m_stream.status() != QDataStream::Ok || qint64(count) * 4 > m_stream.device()->bytesAvailable()) {
        m_stream.setStatus(QDataStream::ReadCorruptData);
        return *this;
    }
    value.reserve(qsizetype(count));
    // This stops at the first text that fails and leaves the stream's error status for ok() to
    // report.
    for (quint32 i = 0; i < count && m_stream.status() == QDataStream::Ok; ++i) {
        QString text;
        m_stream >> text;
        value.append(std::move(text));
    }
    return *this;
}

QString cutText(const QString& text, qsizetype maximum) {
    if (text.size() <= maximum)
        return text;
    // Example: with maximum 3 and a surrogate pair at positions 2 and 3, kept becomes 2, so no
    // lone high half is kept, and the note counts all the characters dropped.
    qsizetype kept = maximum;
    if (kept > 0 && text.at(kept - 1).isHighSurrogate())
        --kept;
    return text.first(kept) + QStringLiteral("... (%1 characters cut)").arg(text.size() - kept);
}

std::optional<QByteArray> Frames::next() {
    const qsizetype available = m_buffer.size() - m_start;
    if (available < qsizetype(sizeof(quint32)))
        return std::nullopt;
    const quint32 length = qFromLittleEndian<quint32>(m_buffer.constData() + m_start);
    // A length of zero cannot hold even the type byte. m_start does not advance, so every later
    // call refuses the same message again.
    if (length == 0 || length > maximumBytes) {
        m_tooLong = true;
        return std::nullopt;
    }
    // A partial message stays in the buffer until append() brings the rest.
    if (available - qsizetype(sizeof(quint32)) < qsizetype(length))
        return std::nullopt;
    QByteArray message = m_buffer.mid(m_start + sizeof(quint32), length);
    m_start += sizeof(quint32) + length;
    // Compacted once most of the buffer has been read, not at every message.
    if (m_start == m_buffer.size()) {
        m_buffer.clear();
        m_start = 0;
    } else if (m_start > (1 << 16) && m_start * 2 > m_buffer.size()) {
        m_buffer.remove(0, m_start);
        m_start = 0;
    }
    return message;
}

bool writeAll(int fd, const QByteArray& bytes) {
    qsizetype sent = 0;
    while (sent < bytes.size()) {
        // MSG_NOSIGNAL makes a closed peer give an error instead of raising SIGPIPE.
        const ssize_t wrote = ::send(fd, bytes.constData() + sent, size_t(bytes.size() - sent), MSG_NOSIGNAL);
        if (wrote < 0 && errno == EINTR)
            continue;
        // A result of zero, or any error other than an interrupted call, is taken for a peer that
        // is gone.
        if (wrote <= 0)
            return false;
        sent += wrote;
    }
    return true;
}

} // namespace quillmarsh::ScriptWire
