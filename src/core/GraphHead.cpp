/*
 * Decides whether the first bytes of a file can begin an ONNX ModelProto by walking them as
 * protobuf fields. Each tag is read as a varint and split into a field number and a wire type, and
 * the number and type are checked. The payload is then skipped according to its wire type. Known
 * ModelProto fields must use the wire type modelFieldWireType gives, while unknown numbers pass
 * with any valid type. A field cut off by the head's end is accepted, but a length-delimited one
 * may not claim more bytes than the file has left.
 */
#include "core/GraphHead.h"

namespace quillmarsh {

namespace {

// The wire type each field of ModelProto is written in (onnx.proto).
int modelFieldWireType(quint64 field) {
    switch (field) {
    case 1: // ir_version
    case 5: // model_version
        return 0;
    case 2: case 3: case 4: case 6: case 7: case 8: // names, doc_string, graph, opset_import
    case 14: case 20: case 25: // metadata_props, training_info, functions
        return 2;
    default:
        return -1; // unknown: skipped by the importer, whatever its type
    }
}

// Takes seven bits per byte, lowest first, and stops after the first byte without the high bit;
// 0x96 0x01 gives 0x16 | (1 << 7) = 150. Nothing comes back when the bytes run out or ten bytes
// pass without an end. `at` is advanced past every byte consumed, even then.
std::optional<quint64> readVarint(QByteArrayView bytes, qsizetype& at) {
    quint64 value = 0;
    for (int shift = 0; shift < 64 && at < bytes.size(); shift += 7) {
        const auto byte = static_cast<unsigned char>(bytes[at++]);
        value |= quint64(byte & 0x7F) << shift;
        if (!(byte & 0x80))
            return value;
    }
    return std::nullopt;
}

} // namespace

std::optional<QString> GraphHead::whyNoStart(QByteArrayView head, qint64 fileSize) {
    // A file of zero bytes has no fields at all to check.
    if (fileSize == 0)
        return QStringLiteral("the file is empty");
    qsizetype at = 0;
    // Whole fields within the head; the last may go on past it.
    while (at < head.size()) {
        const qsizetype start = at;
        const std::optional<quint64> tag = readVarint(head, at);
        // Stopping inside the head means ten bytes carried no end, which is malformed. Stopping at
        // the head's end means the tag may continue past it, so the head is accepted.
        if (!tag)
            return at < head.size() ? std::optional<QString>(QStringLiteral("byte %1 starts no field").arg(start))
                                    : std::nullopt;
        const quint64 field = *tag >> 3;
        const int wireType = int(*tag & 7);
        // Valid field numbers run from 1 to 2^29 - 1. Wire types 3 and 4 are groups, and 6 and 7
        // are undefined. A zero byte gives field 0, so a file of zeros fails at byte 0, and '{'
        // (0x7B) gives field 15 in type 3.
        if (field == 0 || field > (quint64(1) << 29) - 1 || wireType == 3 || wireType == 4 || wireType > 5)
            return QStringLiteral("byte %1 starts no field of a graph").arg(start);
        const int expected = modelFieldWireType(field);
        if (expected >= 0 && expected != wireType)
            return QStringLiteral("byte %1 starts field %2 in wire type %3, which a graph writes in type %4")
                .arg(start)
                .arg(field)
                .arg(wireType)
                .arg(expected);
        if (wireType == 0) {
            // The same cut-off rule as for the tag: failing inside the head is an error, failing
            // at its end is not.
            if (!readVarint(head, at) && at < head.size())
                return QStringLiteral("the field at byte %1 has no end").arg(start);
        } else if (wireType == 2) {
            const std::optional<quint64> length = readVarint(head, at);
            if (!length)
                return at < head.size() ? std::optional<QString>(QStringLiteral("the field at byte %1 has no length").arg(start))
                                        : std::nullopt;
            // The bound is the bytes left in the file after the length prefix, not in the head.
            if (*length > quint64(fileSize - at))
                return QStringLiteral("the field at byte %1 is %2 bytes long, past the file's end").arg(start).arg(*length);
            // Capping the skip at the head's size is enough to leave the loop. For example, a
            // length of 10000 read within a 4096-byte head moves `at` past the head and ends the
            // walk.
            at += qsizetype(std::min<quint64>(*length, quint64(head.size())));
        } else {
            // Fixed64 payloads are 8 bytes and fixed32 payloads 4. A step past the head's end
            // simply ends the loop.
            at += wireType == 1 ? 8 : 4;
        }
    }
    return std::nullopt;
}

} // namespace quillmarsh
