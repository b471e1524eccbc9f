#include "vision/OnnxGraphInfo.h"

#include "core/EvaluationError.h"

#include <QSet>
#include <algorithm>
#include <climits>

namespace quillmarsh {

namespace {

enum WireType { varint = 0, fixed64 = 1, lengthDelimited = 2, fixed32 = 5 };

[[noreturn]] void malformed() {
    throw EvaluationError::unknownError(QStringLiteral("the model file is not an ONNX graph"));
}

// One protobuf message: iterates its fields.
class WireReader {
public:
    explicit WireReader(QByteArrayView data) : m_data(data) {}

    bool next() {
        if (m_pos >= m_data.size())
            return false;
        const quint64 key = readVarint();
        m_field = int(key >> 3);
        m_type = int(key & 7);
        if (m_field == 0)
            malformed();
        m_value = 0;
        m_bytes = {};
        switch (m_type) {
        case varint:
            m_value = readVarint();
            break;
        case fixed64:
            skip(8);
            break;
        case fixed32:
            skip(4);
            break;
        case lengthDelimited: {
            const quint64 length = readVarint();
            if (length > quint64(m_data.size() - m_pos))
                malformed();
            m_bytes = m_data.sliced(m_pos, qsizetype(length));
            m_pos += qsizetype(length);
            break;
        }
        default:
            malformed();
        }
        return true;
    }

    int field() const { return m_field; }
    bool isMessage() const { return m_type == lengthDelimited; }
    bool isVarint() const { return m_type == varint; }
    quint64 value() const { return m_value; }
    QByteArrayView bytes() const { return m_bytes; }
    QString text() const { return QString::fromUtf8(m_bytes); }

private:
    quint64 readVarint() {
        quint64 result = 0;
        for (int shift = 0; shift < 64; shift += 7) {
            if (m_pos >= m_data.size())
                malformed();
            const auto byte = quint8(m_data[m_pos++]);
            result |= quint64(byte & 0x7f) << shift;
            if (!(byte & 0x80))
                return result;
        }
        malformed();
    }

    void skip(qsizetype count) {
        if (count > m_data.size() - m_pos)
            malformed();
        m_pos += count;
    }

    QByteArrayView m_data;
    qsizetype m_pos = 0;
    int m_field = 0;
    int m_type = 0;
    quint64 m_value = 0;
    QByteArrayView m_bytes;
};

// TensorShapeProto.Dimension: dim_value = 1, dim_param = 2.
qint64 readDimension(QByteArrayView bytes) {
    WireReader reader(bytes);
    qint64 value = -1;
    while (reader.next())
        if (reader.field() == 1 && reader.isVarint())
            value = qint64(reader.value()) > 0 ? qint64(reader.value()) : 0;
    return value;
}

// ValueInfoProto: name = 1, type = 2; TypeProto.tensor_type = 1;
// Tensor.elem_type = 1, Tensor.shape = 2; TensorShapeProto.dim = 1.
OnnxTensorInfo readValueInfo(QByteArrayView bytes) {
    OnnxTensorInfo info;
    WireReader reader(bytes);
    while (reader.next()) {
        if (reader.field() == 1 && reader.isMessage())
            info.name = reader.text();
        if (reader.field() != 2 || !reader.isMessage())
            continue;
        WireReader type(reader.bytes());
        while (type.next()) {
            if (type.field() != 1 || !type.isMessage())
                continue;
            WireReader tensor(type.bytes());
            while (tensor.next()) {
                if (tensor.field() == 1 && tensor.isVarint())
                    info.elementType = int(std::min<quint64>(tensor.value(), quint64(INT_MAX)));
                if (tensor.field() != 2 || !tensor.isMessage())
                    continue;
                WireReader shape(tensor.bytes());
                while (shape.next())
                    if (shape.field() == 1 && shape.isMessage())
                        info.shape << readDimension(shape.bytes());
            }
        }
    }
    return info;
}

// TensorProto.name = 8.
QString readInitializerName(QByteArrayView bytes) {
    WireReader reader(bytes);
    while (reader.next())
        if (reader.field() == 8 && reader.isMessage())
            return reader.text();
    return {};
}

} // namespace

OnnxGraphInfo OnnxGraphInfo::read(const QByteArray& bytes) {
    OnnxGraphInfo info;
    QList<OnnxTensorInfo> declaredInputs;
    QSet<QString> initializers;
    bool hasGraph = false;
    // ModelProto: graph = 7, metadata_props = 14 (StringStringEntryProto key = 1, value = 2).
    WireReader model(bytes);
    while (model.next()) {
        if (model.field() == 7 && model.isMessage()) {
            hasGraph = true;
            // GraphProto: initializer = 5, input = 11, output = 12.
            WireReader graph(model.bytes());
            while (graph.next()) {
                if (!graph.isMessage())
                    continue;
                if (graph.field() == 5)
                    initializers.insert(readInitializerName(graph.bytes()));
                else if (graph.field() == 11)
                    declaredInputs << readValueInfo(graph.bytes());
                else if (graph.field() == 12)
                    info.outputs << readValueInfo(graph.bytes());
            }
        } else if (model.field() == 14 && model.isMessage()) {
            WireReader entry(model.bytes());
            QString key, value;
            while (entry.next()) {
                if (entry.field() == 1 && entry.isMessage())
                    key = entry.text();
                else if (entry.field() == 2 && entry.isMessage())
                    value = entry.text();
            }
            info.metadata.insert(key, value);
        }
    }
    if (!hasGraph)
        malformed();
    // Older graphs list their weights among the inputs as well.
    for (const auto& input : std::as_const(declaredInputs))
        if (!initializers.contains(input.name))
            info.inputs << input;
    return info;
}

std::optional<OnnxTensorInfo> OnnxGraphInfo::input(const QString& name) const {
    for (const auto& input : inputs)
        if (input.name == name)
            return input;
    return std::nullopt;
}

bool OnnxGraphInfo::hasOutput(const QString& name) const {
    for (const auto& output : outputs)
        if (output.name == name)
            return true;
    return false;
}

QList<QString> OnnxGraphInfo::outputNames() const {
    QList<QString> names;
    for (const auto& output : outputs)
        names << output.name;
    return names;
}

} // namespace quillmarsh
