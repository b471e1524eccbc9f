#include "vision/OnnxGraphInfo.h"

#include "core/EvaluationError.h"
#include "vision/SaturatingMath.h"

#include <QSet>
#include <QStringList>
#include <QtEndian>
#include <algorithm>
#include <climits>
#include <optional>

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

    // Reads the whole message as a run of varints (a packed repeated field).
    void readPackedVarints(QList<qint64>& values) {
        while (m_pos < m_data.size())
            values << qint64(readVarint());
    }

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

// The values of a repeated integer field, packed or not.
void appendIntegers(const WireReader& reader, QList<qint64>& values) {
    if (reader.isVarint()) {
        values << qint64(reader.value());
        return;
    }
    WireReader packed(reader.bytes());
    packed.readPackedVarints(values);
}

// What the importer makes of a tensor: its element count as declared (not
// as the data it carries) and its bytes, float16 widened to float.
struct TensorSize {
    QString name;
    quint64 elementBytes = 4;
    quint64 bytes = 0;
    QList<qint64> integers; // an int64 tensor's values
};

quint64 elementBytes(quint64 dataType) {
    switch (dataType) {
    case 2: case 3: case 9: // uint8, int8, bool
        return 1;
    case 4: case 5: // uint16, int16
        return 2;
    case 7: case 11: case 13: case 14: // int64, double, uint64, complex64
        return 8;
    case 15: // complex128
        return 16;
    default: // float, float16 and bfloat16 (read as float), int32, uint32
        return 4;
    }
}

// TensorProto: dims = 1, data_type = 2, int64_data = 7, name = 8, raw_data = 9.
TensorSize readTensor(QByteArrayView bytes) {
    TensorSize tensor;
    QList<qint64> dims;
    quint64 dataType = 1;
    QList<WireReader> integerFields;
    QByteArrayView raw;
    WireReader reader(bytes);
    while (reader.next()) {
        if (reader.field() == 1)
            appendIntegers(reader, dims);
        else if (reader.field() == 2 && reader.isVarint())
            dataType = reader.value();
        else if (reader.field() == 7)
            integerFields << reader;
        else if (reader.field() == 8 && reader.isMessage())
            tensor.name = reader.text();
        else if (reader.field() == 9 && reader.isMessage())
            raw = reader.bytes();
    }
    quint64 count = 1;
    for (const qint64 side : std::as_const(dims))
        count = saturatingProduct(count, quint64(std::max<qint64>(side, 0)));
    tensor.elementBytes = elementBytes(dataType);
    tensor.bytes = saturatingProduct(count, tensor.elementBytes);
    // Only a shape's few values are kept.
    constexpr quint64 shapeValues = 64;
    if (dataType != 7 || count > shapeValues)
        return tensor;
    for (const WireReader& field : std::as_const(integerFields))
        appendIntegers(field, tensor.integers);
    if (tensor.integers.isEmpty())
        for (qsizetype at = 0; at + 8 <= raw.size() && quint64(at) < 8 * count; at += 8)
            tensor.integers << qFromLittleEndian<qint64>(raw.data() + at);
    return tensor;
}

// The constants the importer builds while it reads a graph: initializers,
// Constant nodes and the outputs of ConstantOfShape nodes whose shape is a
// constant. Summed as declared, so that a small file declaring a huge tensor
// is seen before the importer fills it.
class GraphConstants {
public:
    // Answers the initializer's name.
    QString addInitializer(QByteArrayView bytes) {
        const TensorSize tensor = readTensor(bytes);
        add(tensor.name, tensor);
        return tensor.name;
    }

    // NodeProto: input = 1, output = 2, op_type = 4, attribute = 5
    // (AttributeProto: name = 1, t = 5).
    void addNode(QByteArrayView bytes) {
        QStringList inputs, outputs;
        QString opType;
        std::optional<TensorSize> value;
        WireReader reader(bytes);
        while (reader.next()) {
            if (!reader.isMessage())
                continue;
            if (reader.field() == 1)
                inputs << reader.text();
            else if (reader.field() == 2)
                outputs << reader.text();
            else if (reader.field() == 4)
                opType = reader.text();
            else if (reader.field() == 5) {
                WireReader attribute(reader.bytes());
                QString name;
                std::optional<TensorSize> tensor;
                while (attribute.next()) {
                    if (attribute.field() == 1 && attribute.isMessage())
                        name = attribute.text();
                    else if (attribute.field() == 5 && attribute.isMessage())
                        tensor = readTensor(attribute.bytes());
                }
                if (name == QLatin1String("value") && tensor)
                    value = tensor;
            }
        }
        if (opType == QLatin1String("Constant") && value && !outputs.isEmpty())
            add(outputs.first(), *value);
        else if (opType == QLatin1String("ConstantOfShape") && !inputs.isEmpty())
            m_filled << Filled{inputs.first(), value ? value->elementBytes : 4};
    }

    quint64 bytes() const {
        quint64 total = m_bytes;
        for (const Filled& filled : m_filled) {
            const auto shape = m_shapes.constFind(filled.shape);
            if (shape == m_shapes.constEnd())
                continue; // computed while the graph runs, with the layers
            quint64 bytes = filled.elementBytes;
            for (const qint64 side : *shape)
                bytes = saturatingProduct(bytes, quint64(std::max<qint64>(side, 0)));
            total = saturatingSum(total, bytes);
        }
        return total;
    }

private:
    void add(const QString& name, const TensorSize& tensor) {
        m_bytes = saturatingSum(m_bytes, tensor.bytes);
        m_shapes.insert(name, tensor.integers);
    }

    struct Filled {
        QString shape;
        quint64 elementBytes;
    };
    quint64 m_bytes = 0;
    QHash<QString, QList<qint64>> m_shapes;
    QList<Filled> m_filled;
};

} // namespace

OnnxGraphInfo OnnxGraphInfo::read(const QByteArray& bytes) {
    OnnxGraphInfo info;
    QList<OnnxTensorInfo> declaredInputs;
    QSet<QString> initializers;
    GraphConstants constants;
    bool hasGraph = false;
    // ModelProto: graph = 7, metadata_props = 14 (StringStringEntryProto key = 1, value = 2).
    WireReader model(bytes);
    while (model.next()) {
        if (model.field() == 7 && model.isMessage()) {
            hasGraph = true;
            // GraphProto: node = 1, initializer = 5, input = 11, output = 12.
            WireReader graph(model.bytes());
            while (graph.next()) {
                if (!graph.isMessage())
                    continue;
                if (graph.field() == 1)
                    constants.addNode(graph.bytes());
                else if (graph.field() == 5)
                    initializers.insert(constants.addInitializer(graph.bytes()));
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
    info.constantBytes = constants.bytes();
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
