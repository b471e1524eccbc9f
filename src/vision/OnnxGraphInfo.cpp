#include "vision/OnnxGraphInfo.h"

#include "core/EvaluationError.h"
#include "vision/SaturatingMath.h"

#include <QSet>
#include <QStringList>
#include <QtEndian>
#include <algorithm>
#include <array>
#include <bit>
#include <climits>
#include <limits>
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
            take(8);
            break;
        case fixed32:
            take(4);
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
    bool isFixed() const { return m_type == fixed32 || m_type == fixed64; }
    quint64 value() const { return m_value; }
    // A message's or a fixed-width value's bytes.
    QByteArrayView bytes() const { return m_bytes; }
    QString text() const { return QString::fromUtf8(m_bytes); }

    // Reads the message as a run of varints (a packed repeated field) while
    // `values` holds fewer than `limit`; false when some were left unread.
    bool readPackedVarints(QList<qint64>& values, qsizetype limit) {
        while (m_pos < m_data.size()) {
            if (values.size() >= limit)
                return false;
            values << qint64(readVarint());
        }
        return true;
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

    void take(qsizetype count) {
        if (count > m_data.size() - m_pos)
            malformed();
        m_bytes = m_data.sliced(m_pos, count);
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

// Appends the values of a repeated integer field, packed or not, while
// `values` holds fewer than `limit`; false when some were left out.
bool appendIntegers(const WireReader& reader, QList<qint64>& values, qsizetype limit) {
    if (!reader.isVarint()) {
        WireReader packed(reader.bytes());
        return packed.readPackedVarints(values, limit);
    }
    if (values.size() >= limit)
        return false;
    values << qint64(reader.value());
    return true;
}

// What the importer makes of a tensor: its element count as declared (not
// as the data it carries) and its bytes, float16 widened to float.
struct TensorSize {
    QString name;
    quint64 elementBytes = 4;
    quint64 bytes = 0;
    QList<qint64> integers; // the values of a small int64, int32 or float tensor
};

// How a TensorProto.DataType is stored in the file and made by the importer.
struct TypeLayout {
    quint64 madeBytes = 4;   // an element as the importer makes it (float16 widened to float)
    quint64 storedBytes = 0; // an element in raw_data; 0 when unknown
    int valueField = 0;      // the repeated field that carries its values instead
    quint64 valuesPerElement = 1;
};

TypeLayout layoutOf(quint64 dataType) {
    switch (dataType) {
    case 1: return {4, 4, 4, 1}; // float: float_data
    case 2: case 3: case 9: return {1, 1, 5, 1}; // uint8, int8, bool: int32_data
    case 4: case 5: return {2, 2, 5, 1}; // uint16, int16
    case 6: return {4, 4, 5, 1}; // int32
    case 7: return {8, 8, 7, 1}; // int64: int64_data
    case 8: return {4, 0, 6, 1}; // string: string_data
    case 10: case 16: return {4, 2, 5, 1}; // float16, bfloat16, read as float
    case 11: return {8, 8, 10, 1}; // double: double_data
    case 12: return {4, 4, 11, 1}; // uint32: uint64_data
    case 13: return {8, 8, 11, 1}; // uint64
    case 14: return {8, 8, 4, 2}; // complex64: float pairs
    case 15: return {16, 16, 10, 2}; // complex128: double pairs
    default: return {}; // the importer refuses it
    }
}

// How many values one entry of a repeated value field carries: one, or a
// packed run of fixed-width values or of varints (each ends on a byte below
// 0x80); none when its wire type is not the field's, as protobuf skips it.
quint64 valueCount(const WireReader& reader) {
    const int field = reader.field();
    if (field == 6) // string_data
        return reader.isMessage() ? 1 : 0;
    const QByteArrayView bytes = reader.bytes();
    const qsizetype width = field == 4 ? 4 : field == 10 ? 8 : 0; // float_data, double_data
    if (reader.isMessage())
        return width > 0 ? quint64(bytes.size() / width)
                         : quint64(std::count_if(bytes.begin(), bytes.end(), [](char b) { return !(quint8(b) & 0x80); }));
    if (width > 0)
        return reader.isFixed() && bytes.size() == width ? 1 : 0;
    return reader.isVarint() ? 1 : 0;
}

// A shape's side written as a float: what is not a positive number counts as 0.
qint64 floatSide(float value) {
    if (!(value > 0))
        return 0;
    return value >= 9.2e18f ? std::numeric_limits<qint64>::max() : qint64(value);
}

// One stored little-endian value of an int64, int32 or float tensor.
qint64 storedValue(const char* at, quint64 dataType) {
    if (dataType == 7)
        return qFromLittleEndian<qint64>(at);
    if (dataType == 6)
        return qFromLittleEndian<qint32>(at);
    return floatSide(std::bit_cast<float>(qFromLittleEndian<quint32>(at)));
}

// TensorProto: dims = 1, data_type = 2, float_data = 4, int32_data = 5,
// string_data = 6, int64_data = 7, name = 8, raw_data = 9, double_data = 10,
// uint64_data = 11. Throws when the tensor carries fewer values than it
// declares, which OpenCV's importer would read past the file's data.
TensorSize readTensor(QByteArrayView bytes) {
    // As many as OpenCV's arrays have.
    constexpr qsizetype maximumDims = 32;
    TensorSize tensor;
    QList<qint64> dims;
    bool tooManyDims = false;
    quint64 dataType = 1;
    std::array<quint64, 12> carried{}; // values in each repeated value field
    QByteArrayView raw;
    WireReader reader(bytes);
    while (reader.next()) {
        const int field = reader.field();
        if (field == 1)
            tooManyDims = tooManyDims || !appendIntegers(reader, dims, maximumDims);
        else if (field == 2 && reader.isVarint())
            dataType = reader.value();
        else if (field == 8 && reader.isMessage())
            tensor.name = reader.text();
        else if (field == 9 && reader.isMessage())
            raw = reader.bytes();
        else if (field >= 4 && field < int(carried.size()) && field != 8 && field != 9)
            carried[size_t(field)] = saturatingSum(carried[size_t(field)], valueCount(reader));
    }
    if (tooManyDims)
        throw EvaluationError::unknownError(
            QStringLiteral("the tensor \"%1\" has more than %2 dimensions").arg(tensor.name).arg(maximumDims));
    quint64 count = 1;
    for (const qint64 side : std::as_const(dims))
        count = saturatingProduct(count, quint64(std::max<qint64>(side, 0)));
    const TypeLayout layout = layoutOf(dataType);
    tensor.elementBytes = layout.madeBytes;
    tensor.bytes = saturatingProduct(count, tensor.elementBytes);
    // The importer reads the value field when it has values, else raw_data.
    const quint64 typedValues = carried[size_t(layout.valueField)];
    const bool typed = typedValues > 0;
    if (layout.valueField != 0) {
        const quint64 elements = typed ? typedValues / layout.valuesPerElement
                                 : layout.storedBytes > 0 ? quint64(raw.size()) / layout.storedBytes
                                                          : 0;
        if (elements < count)
            throw EvaluationError::unknownError(QStringLiteral("the tensor \"%1\" declares %2 values and carries %3")
                                                    .arg(tensor.name)
                                                    .arg(count)
                                                    .arg(elements));
    }
    // Only a shape's few values are kept.
    constexpr quint64 shapeValues = 64;
    if ((dataType != 7 && dataType != 6 && dataType != 1) || count > shapeValues)
        return tensor;
    const qsizetype wanted = qsizetype(count);
    if (!typed) {
        for (qsizetype at = 0; tensor.integers.size() < wanted; at += qsizetype(layout.storedBytes))
            tensor.integers << storedValue(raw.data() + at, dataType);
        return tensor;
    }
    WireReader values(bytes);
    while (values.next() && tensor.integers.size() < wanted) {
        if (values.field() != layout.valueField || valueCount(values) == 0)
            continue;
        if (dataType != 1) {
            appendIntegers(values, tensor.integers, wanted);
            continue;
        }
        const QByteArrayView floats = values.bytes();
        for (qsizetype at = 0; at + 4 <= floats.size() && tensor.integers.size() < wanted; at += 4)
            tensor.integers << storedValue(floats.data() + at, dataType);
    }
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
