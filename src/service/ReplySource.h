#pragma once

#include <QByteArray>
#include <QtGlobal>

namespace quillmarsh {

// A connection sends a large body a piece at a time and holds at most this
// much of it ahead of the socket: a slow or idle reader costs a socket and a
// small window, never the whole body.
constexpr qint64 replyPieceBytes = 64 * 1024;

// A reply body read a piece at a time as the connection sends it (a document
// or a picture from the database). Every piece comes from the version of the
// value that size() was taken from. Reads block: they run on a read thread,
// one at a time for a source, not necessarily on the same thread.
class ReplySource {
public:
    virtual ~ReplySource() = default;
    virtual qint64 size() const = 0;
    // `bytes` bytes from `offset`; throws StoreError when that version of the
    // value can no longer be read (the reply is then cut short, never mixed).
    virtual QByteArray read(qint64 offset, qint64 bytes) = 0;
};

} // namespace quillmarsh
