#include "vision/OnnxGraphInfo.h"

#include "core/EvaluationError.h"
#include "vision/SaturatingMath.h"

#include <QSet>
#include <QStringList>
#include <QtEndian>
#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <climits>
#include <cstdlib>
#include <limits>
#include <optional>
#include <vector>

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
// `rawName` receives the name's bytes as the file has them.
OnnxTensorInfo readValueInfo(QByteArrayView bytes, QByteArray* rawName = nullptr) {
    OnnxTensorInfo info;
    WireReader reader(bytes);
    while (reader.next()) {
        if (reader.field() == 1 && reader.isMessage()) {
            info.name = reader.text();
            if (rawName)
                *rawName = reader.bytes().toByteArray();
        }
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

// Appends the values of a repeated float field, packed or not, while
// `values` holds fewer than `limit`.
void appendFloats(const WireReader& reader, QList<double>& values, qsizetype limit) {
    const QByteArrayView bytes = reader.bytes();
    if (!reader.isMessage() && !(reader.isFixed() && bytes.size() == 4))
        return;
    for (qsizetype at = 0; at + 4 <= bytes.size() && values.size() < limit; at += 4)
        values << double(std::bit_cast<float>(qFromLittleEndian<quint32>(bytes.data() + at)));
}

// As many dimensions as OpenCV's arrays have.
constexpr qsizetype maximumDims = 32;
// Only the values of tensors this small are followed: shapes, indices, axes.
constexpr quint64 shapeValues = 64;

// A tensor the importer holds while it reads the graph: its sides as
// declared or worked out (saturating), the bytes of one element as the
// importer makes it, and the values of a small numeric tensor.
struct Constant {
    QList<quint64> dims;
    quint64 elementBytes = 4;
    std::optional<QList<double>> values;

    quint64 count() const {
        quint64 count = 1;
        for (const quint64 side : dims)
            count = saturatingProduct(count, side);
        return count;
    }
    quint64 bytes() const { return saturatingProduct(count(), elementBytes); }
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

// One stored little-endian value of an int64, int32 or float tensor.
double storedValue(const char* at, quint64 dataType) {
    if (dataType == 7)
        return double(qFromLittleEndian<qint64>(at));
    if (dataType == 6)
        return qFromLittleEndian<qint32>(at);
    return std::bit_cast<float>(qFromLittleEndian<quint32>(at));
}

struct Tensor {
    QByteArray name;
    Constant constant;
};

// TensorProto: dims = 1, data_type = 2, float_data = 4, int32_data = 5,
// string_data = 6, int64_data = 7, name = 8, raw_data = 9, double_data = 10,
// uint64_data = 11. Throws when the tensor carries fewer values than it
// declares, which OpenCV's importer would read past the file's data.
// Its element count is the declared one, not that of the data it carries.
Tensor readTensor(QByteArrayView bytes) {
    Tensor tensor;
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
            tensor.name = reader.bytes().toByteArray();
        else if (field == 9 && reader.isMessage())
            raw = reader.bytes();
        else if (field >= 4 && field < int(carried.size()) && field != 8 && field != 9)
            carried[size_t(field)] = saturatingSum(carried[size_t(field)], valueCount(reader));
    }
    if (tooManyDims)
        throw EvaluationError::unknownError(QStringLiteral("the tensor \"%1\" has more than %2 dimensions")
                                                .arg(QString::fromUtf8(tensor.name))
                                                .arg(maximumDims));
    Constant& constant = tensor.constant;
    for (const qint64 side : std::as_const(dims))
        constant.dims << quint64(std::max<qint64>(side, 0));
    const quint64 count = constant.count();
    const TypeLayout layout = layoutOf(dataType);
    constant.elementBytes = layout.madeBytes;
    // The importer reads the value field when it has values, else raw_data.
    const quint64 typedValues = carried[size_t(layout.valueField)];
    const bool typed = typedValues > 0;
    if (layout.valueField != 0) {
        const quint64 elements = typed ? typedValues / layout.valuesPerElement
                                 : layout.storedBytes > 0 ? quint64(raw.size()) / layout.storedBytes
                                                          : 0;
        if (elements < count)
            throw EvaluationError::unknownError(QStringLiteral("the tensor \"%1\" declares %2 values and carries %3")
                                                    .arg(QString::fromUtf8(tensor.name))
                                                    .arg(count)
                                                    .arg(elements));
    }
    if ((dataType != 7 && dataType != 6 && dataType != 1) || count > shapeValues)
        return tensor;
    QList<double> values;
    const qsizetype wanted = qsizetype(count);
    if (!typed) {
        for (qsizetype at = 0; values.size() < wanted; at += qsizetype(layout.storedBytes))
            values << storedValue(raw.data() + at, dataType);
        constant.values = values;
        return tensor;
    }
    WireReader entries(bytes);
    while (entries.next() && values.size() < wanted) {
        if (entries.field() != layout.valueField || valueCount(entries) == 0)
            continue;
        if (dataType != 1) {
            QList<qint64> integers;
            appendIntegers(entries, integers, wanted - values.size());
            for (const qint64 integer : std::as_const(integers))
                values << (dataType == 6 ? double(qint32(integer)) : double(integer));
            continue;
        }
        const QByteArrayView floats = entries.bytes();
        for (qsizetype at = 0; at + 4 <= floats.size() && values.size() < wanted; at += 4)
            values << storedValue(floats.data() + at, dataType);
    }
    constant.values = values;
    return tensor;
}

// A value used as a side: what is not a positive number counts as 0.
quint64 sideOf(double value) {
    if (!(value > 0))
        return 0;
    return value >= 1.8e19 ? std::numeric_limits<quint64>::max() : quint64(value);
}

// A value used as an index or axis, clamped far beyond any real side.
qint64 indexOf(double value) {
    constexpr double bound = 4.0e18;
    return std::isnan(value) ? 0 : qint64(std::clamp(value, -bound, bound));
}

qint64 signedSide(quint64 side) { return qint64(std::min<quint64>(side, quint64(1) << 62)); }

// A node's attribute (AttributeProto: name = 1, f = 2, i = 3, s = 4, t = 5,
// floats = 7, ints = 8).
struct Attribute {
    std::optional<qint64> integer;
    QList<qint64> integers;
    QList<double> floats;
    QByteArray text;
    std::optional<Tensor> tensor;
};

// An axis of a tensor of `rank` dimensions, negative counting from the end.
std::optional<qsizetype> axisOf(qint64 axis, qsizetype rank) {
    if (axis < 0)
        axis += rank;
    if (axis < 0 || axis >= rank)
        return std::nullopt;
    return qsizetype(axis);
}

// The sides of tensors of `shapes` broadcast together, numpy's way; a pair
// that does not broadcast takes the larger side.
QList<quint64> broadcast(const QList<QList<quint64>>& shapes) {
    qsizetype rank = 0;
    for (const auto& shape : shapes)
        rank = std::max(rank, shape.size());
    QList<quint64> dims(rank, 1);
    for (const auto& shape : shapes)
        for (qsizetype i = 0; i < shape.size(); ++i) {
            quint64& side = dims[rank - shape.size() + i];
            side = side == 1 ? shape[i] : shape[i] == 1 ? side : std::max(side, shape[i]);
        }
    return dims;
}

// The values of a small tensor, element by element, as the importer works
// them out for shapes: integer arithmetic on whole numbers.
std::optional<QList<double>> elementwise(const QString& op, const QList<const Constant*>& inputs, quint64 count) {
    if (inputs.size() != 2 || count > shapeValues || !inputs[0] || !inputs[1] || !inputs[0]->values ||
        !inputs[1]->values)
        return std::nullopt;
    const QList<double>& a = *inputs[0]->values;
    const QList<double>& b = *inputs[1]->values;
    const auto broadcasts = [count](const QList<double>& values) {
        return values.size() == 1 || quint64(values.size()) == count;
    };
    if (!broadcasts(a) || !broadcasts(b))
        return std::nullopt;
    QList<double> values;
    for (qsizetype i = 0; i < qsizetype(count); ++i) {
        const double x = a[a.size() == 1 ? 0 : i], y = b[b.size() == 1 ? 0 : i];
        if (op == QLatin1String("Add"))
            values << x + y;
        else if (op == QLatin1String("Sub"))
            values << x - y;
        else if (op == QLatin1String("Mul"))
            values << x * y;
        else if (op == QLatin1String("Div"))
            values << (y == 0 ? 0 : std::trunc(x / y));
        else
            return std::nullopt;
    }
    return values;
}

// The constant a node makes of constant inputs while the graph loads, or
// nothing when it is left to run as a layer. Sides are worked out from the
// inputs' sides and the few values of shape tensors; no tensor is made.
std::optional<Constant> fold(const QString& op, const QList<const Constant*>& in,
                             const QHash<QString, Attribute>& attributes) {
    const auto attributeInteger = [&](const char* name, qint64 fallback) {
        return attributes.value(QLatin1String(name)).integer.value_or(fallback);
    };
    // A list given as an attribute (older opsets) or as the input at `position`.
    const auto listOf = [&](const char* name, qsizetype position) -> std::optional<QList<double>> {
        if (attributes.contains(QLatin1String(name))) {
            QList<double> values;
            for (const qint64 value : attributes.value(QLatin1String(name)).integers)
                values << double(value);
            return values;
        }
        if (position < in.size() && in[position])
            return in[position]->values;
        return std::nullopt;
    };
    if (in.isEmpty() || !in[0])
        return std::nullopt;
    const Constant& data = *in[0];
    const qsizetype rank = data.dims.size();
    Constant out;
    out.elementBytes = data.elementBytes;
    const auto passValues = [&] {
        if (data.values && out.count() == quint64(data.values->size()))
            out.values = data.values;
    };

    if (op == QLatin1String("ConstantOfShape")) {
        if (!data.values || data.values->size() > maximumDims)
            return std::nullopt;
        for (const double side : *data.values)
            out.dims << sideOf(side);
        const std::optional<Tensor>& value = attributes.value(QStringLiteral("value")).tensor;
        out.elementBytes = value ? value->constant.elementBytes : 4;
        if (out.count() <= shapeValues) {
            const double fill = value && value->constant.values && !value->constant.values->isEmpty()
                                    ? value->constant.values->first()
                                    : 0.0;
            out.values = QList<double>(qsizetype(out.count()), fill);
        }
    } else if (op == QLatin1String("Shape")) {
        out.dims = {quint64(rank)};
        out.elementBytes = 4;
        QList<double> values;
        for (const quint64 side : data.dims)
            values << double(side);
        out.values = values;
    } else if (op == QLatin1String("Concat")) {
        const auto axis = axisOf(attributeInteger("axis", 0), rank);
        if (!axis)
            return std::nullopt;
        out.dims = data.dims;
        out.dims[*axis] = 0;
        QList<double> values;
        bool known = rank == 1;
        for (const Constant* input : in) {
            if (!input || input->dims.size() != rank)
                return std::nullopt;
            out.dims[*axis] = saturatingSum(out.dims[*axis], input->dims[*axis]);
            out.elementBytes = std::max(out.elementBytes, input->elementBytes);
            known = known && input->values;
            if (known)
                values << *input->values;
        }
        if (known && out.count() <= shapeValues)
            out.values = values;
    } else if (op == QLatin1String("Slice")) {
        const auto starts = listOf("starts", 1), ends = listOf("ends", 2);
        if (!starts || !ends || starts->size() != ends->size())
            return std::nullopt;
        QList<double> axes;
        for (qsizetype i = 0; i < starts->size(); ++i)
            axes << double(i);
        if (const auto given = listOf("axes", 3))
            axes = *given;
        QList<double> steps(starts->size(), 1.0);
        if (const auto given = in.size() > 4 ? listOf("steps", 4) : std::nullopt)
            steps = *given;
        if (axes.size() != starts->size() || steps.size() != starts->size())
            return std::nullopt;
        out.dims = data.dims;
        // The first element taken on each axis, and the step.
        QList<std::pair<qint64, qint64>> taken(rank, {0, 1});
        for (qsizetype i = 0; i < starts->size(); ++i) {
            const auto axis = axisOf(indexOf(axes[i]), rank);
            const qint64 step = indexOf(steps[i]);
            if (!axis || step == 0)
                return std::nullopt;
            const qint64 side = signedSide(data.dims[*axis]);
            qint64 start = indexOf((*starts)[i]), end = indexOf((*ends)[i]);
            start += start < 0 ? side : 0;
            end += end < 0 ? side : 0;
            if (side == 0) {
                out.dims[*axis] = 0;
            } else if (step > 0) {
                start = std::clamp<qint64>(start, 0, side);
                end = std::clamp<qint64>(end, 0, side);
                out.dims[*axis] = end > start ? quint64((end - start + step - 1) / step) : 0;
            } else {
                start = std::clamp<qint64>(start, 0, side - 1);
                end = std::clamp<qint64>(end, -1, side - 1);
                out.dims[*axis] = start > end ? quint64((start - end - step - 1) / -step) : 0;
            }
            taken[*axis] = {start, step};
        }
        if (rank == 1 && data.values) {
            QList<double> values;
            for (quint64 i = 0; i < out.dims[0]; ++i)
                values << data.values->value(qsizetype(taken[0].first + qint64(i) * taken[0].second));
            out.values = values;
        }
    } else if (op == QLatin1String("Gather")) {
        const auto axis = axisOf(attributeInteger("axis", 0), rank);
        if (!axis || in.size() < 2 || !in[1])
            return std::nullopt;
        const Constant& indices = *in[1];
        out.dims = data.dims.mid(0, *axis) + indices.dims + data.dims.mid(*axis + 1);
        if (rank == 1 && data.values && indices.values) {
            QList<double> values;
            for (const double index : *indices.values) {
                qint64 at = indexOf(index);
                at += at < 0 ? data.values->size() : 0;
                if (at < 0 || at >= data.values->size())
                    return std::nullopt;
                values << data.values->at(at);
            }
            out.values = values;
        }
    } else if (op == QLatin1String("Unsqueeze") || op == QLatin1String("Squeeze")) {
        const auto axes = listOf("axes", 1);
        const bool unsqueeze = op == QLatin1String("Unsqueeze");
        if (unsqueeze) {
            if (!axes)
                return std::nullopt;
            const qsizetype outRank = rank + axes->size();
            QList<bool> inserted(outRank, false);
            for (const double value : *axes) {
                const auto axis = axisOf(indexOf(value), outRank);
                if (!axis)
                    return std::nullopt;
                inserted[*axis] = true;
            }
            qsizetype next = 0;
            for (qsizetype i = 0; i < outRank; ++i)
                out.dims << (inserted[i] || next >= rank ? 1 : data.dims[next++]);
        } else {
            QList<bool> removed(rank, false);
            for (const double value : axes.value_or(QList<double>{})) {
                const auto axis = axisOf(indexOf(value), rank);
                if (!axis)
                    return std::nullopt;
                removed[*axis] = true;
            }
            for (qsizetype i = 0; i < rank; ++i)
                if (!(axes ? removed[i] : data.dims[i] == 1))
                    out.dims << data.dims[i];
        }
        passValues();
    } else if (op == QLatin1String("Reshape")) {
        const auto shape = listOf("shape", 1);
        if (!shape || shape->size() > maximumDims)
            return std::nullopt;
        qsizetype inferred = -1;
        quint64 known = 1;
        for (qsizetype i = 0; i < shape->size(); ++i) {
            const qint64 side = indexOf((*shape)[i]);
            if (side == -1 && inferred < 0) {
                inferred = i;
                out.dims << 1;
                continue;
            }
            out.dims << (side == 0 && i < rank && attributeInteger("allowzero", 0) == 0 ? data.dims[i] : sideOf(double(side)));
            known = saturatingProduct(known, out.dims.last());
        }
        if (inferred >= 0)
            out.dims[inferred] = known == 0 ? 0 : data.count() / known;
        passValues();
    } else if (op == QLatin1String("Flatten")) {
        const qint64 given = attributeInteger("axis", 1);
        const auto axis = given == rank ? std::optional<qsizetype>(rank) : axisOf(given, rank);
        if (!axis)
            return std::nullopt;
        quint64 outer = 1, inner = 1;
        for (qsizetype i = 0; i < rank; ++i)
            (i < *axis ? outer : inner) = saturatingProduct(i < *axis ? outer : inner, data.dims[i]);
        out.dims = {outer, inner};
        passValues();
    } else if (op == QLatin1String("Cast")) {
        out.dims = data.dims;
        out.elementBytes = layoutOf(quint64(std::max<qint64>(attributeInteger("to", 1), 0))).madeBytes;
        passValues();
    } else if (op == QLatin1String("Expand") || op == QLatin1String("Tile")) {
        const auto shape = listOf("", 1);
        if (!shape || shape->size() > maximumDims)
            return std::nullopt;
        QList<quint64> sides;
        for (const double side : *shape)
            sides << sideOf(side);
        if (op == QLatin1String("Expand")) {
            out.dims = broadcast({data.dims, sides});
        } else {
            if (sides.size() != rank)
                return std::nullopt;
            for (qsizetype i = 0; i < rank; ++i)
                out.dims << saturatingProduct(data.dims[i], sides[i]);
        }
    } else if (op == QLatin1String("Transpose")) {
        out.dims = data.dims;
        const QList<qint64> perm = attributes.value(QStringLiteral("perm")).integers;
        for (qsizetype i = 0; i < perm.size() && i < rank; ++i)
            if (const auto axis = axisOf(perm[i], rank))
                out.dims[i] = data.dims[*axis];
    } else if (op == QLatin1String("Pad")) {
        const auto pads = listOf("pads", 1);
        if (!pads || pads->size() != 2 * rank)
            return std::nullopt;
        for (qsizetype i = 0; i < rank; ++i)
            out.dims << sideOf(double(signedSide(data.dims[i])) + (*pads)[i] + (*pads)[i + rank]);
    } else if (op == QLatin1String("Range")) {
        if (in.size() < 3 || !in[1] || !in[2] || !data.values || !in[1]->values || !in[2]->values ||
            data.values->isEmpty() || in[1]->values->isEmpty() || in[2]->values->isEmpty())
            return std::nullopt;
        const double start = data.values->first(), limit = in[1]->values->first(), delta = in[2]->values->first();
        if (delta == 0)
            return std::nullopt;
        out.dims = {sideOf(std::ceil((limit - start) / delta))};
        if (out.count() <= shapeValues) {
            QList<double> values;
            for (quint64 i = 0; i < out.dims[0]; ++i)
                values << start + double(i) * delta;
            out.values = values;
        }
    } else {
        // The arithmetic OpenCV 4.6 folds; it refuses the other element-wise
        // nodes of constants.
        static const QSet<QString> elementwiseOps{QStringLiteral("Add"), QStringLiteral("Sub"), QStringLiteral("Mul"),
                                                  QStringLiteral("Div"), QStringLiteral("Sum")};
        if (!elementwiseOps.contains(op))
            return std::nullopt;
        QList<QList<quint64>> shapes;
        for (const Constant* input : in) {
            if (!input)
                continue;
            shapes << input->dims;
            out.elementBytes = std::max(out.elementBytes, input->elementBytes);
        }
        out.dims = broadcast(shapes);
        out.values = elementwise(op, in, out.count());
    }
    if (out.dims.size() > maximumDims)
        return std::nullopt;
    return out;
}

// The sides of a layer's output as OpenCV 4.6 works them out while it adds
// the layer, for the kinds whose output follows from the sides of their
// inputs and their constant attributes or inputs; nothing for the others.
// The importer folds Shape of such an output like that of a constant.
std::optional<QList<quint64>> layerShape(const QString& op, const QList<const Constant*>& in,
                                         const QHash<QString, Attribute>& attributes) {
    if (in.isEmpty() || !in[0])
        return std::nullopt;
    const QList<quint64>& x = in[0]->dims;
    const qsizetype rank = x.size();
    const auto attributeInteger = [&](const char* name, qint64 fallback) {
        return attributes.value(QLatin1String(name)).integer.value_or(fallback);
    };
    const auto integers = [&](const char* name) { return attributes.value(QLatin1String(name)).integers; };
    const auto valuesAt = [&](qsizetype position) {
        return position < in.size() && in[position] && in[position]->values ? *in[position]->values : QList<double>{};
    };

    // Element-wise on one tensor (Clip only with its bounds as attributes: the
    // importer refuses them as inputs).
    static const QSet<QString> sameShape{
        QStringLiteral("Relu"),        QStringLiteral("Sigmoid"),     QStringLiteral("Tanh"),
        QStringLiteral("Identity"),    QStringLiteral("LeakyRelu"),   QStringLiteral("Elu"),
        QStringLiteral("Selu"),        QStringLiteral("PRelu"),       QStringLiteral("HardSigmoid"),
        QStringLiteral("HardSwish"),   QStringLiteral("Softplus"),    QStringLiteral("Softsign"),
        QStringLiteral("Mish"),        QStringLiteral("Swish"),       QStringLiteral("Abs"),
        QStringLiteral("Exp"),         QStringLiteral("Log"),         QStringLiteral("Neg"),
        QStringLiteral("Sqrt"),        QStringLiteral("Reciprocal"),  QStringLiteral("Floor"),
        QStringLiteral("Ceil"),        QStringLiteral("Round"),       QStringLiteral("Sign"),
        QStringLiteral("Sin"),         QStringLiteral("Cos"),         QStringLiteral("Erf"),
        QStringLiteral("Not"),         QStringLiteral("Softmax"),     QStringLiteral("LogSoftmax"),
        QStringLiteral("Dropout"),     QStringLiteral("Cast"),        QStringLiteral("LRN"),
        QStringLiteral("BatchNormalization")};
    if (sameShape.contains(op) || (op == QLatin1String("Clip") && in.size() == 1))
        return x;

    if (op == QLatin1String("Resize") || op == QLatin1String("Upsample")) {
        // N and C stay; H and W are the sizes given, or scaled and truncated
        // in single precision.
        if (rank != 4)
            return std::nullopt;
        QList<double> scales = attributes.value(QStringLiteral("scales")).floats;
        if (scales.isEmpty())
            scales = valuesAt(in.size() > 2 ? 2 : 1);
        QList<quint64> out = x;
        if (scales.size() == 4) {
            for (const qsizetype axis : {2, 3})
                out[axis] = sideOf(std::trunc(double(float(x[axis]) * float(scales[axis]))));
            return out;
        }
        const QList<double> sizes = in.size() > 2 ? valuesAt(in.size() - 1) : QList<double>{};
        if (sizes.size() != 4)
            return std::nullopt;
        out[2] = sideOf(sizes[2]);
        out[3] = sideOf(sizes[3]);
        return out;
    }

    const bool convolution = op == QLatin1String("Conv"), transposed = op == QLatin1String("ConvTranspose");
    const bool pooling = op == QLatin1String("MaxPool") || op == QLatin1String("AveragePool");
    if (convolution || transposed || pooling) {
        if (rank < 3)
            return std::nullopt;
        const qsizetype spatial = rank - 2;
        const Constant* weights = in.size() > 1 ? in[1] : nullptr;
        if (!pooling && (!weights || weights->dims.size() != rank))
            return std::nullopt;
        QList<qint64> kernel = integers("kernel_shape");
        if (kernel.isEmpty() && !pooling)
            for (qsizetype i = 2; i < rank; ++i)
                kernel << signedSide(weights->dims[i]);
        QList<qint64> strides = integers("strides"), dilations = integers("dilations"), pads = integers("pads");
        QList<qint64> outputPadding = integers("output_padding");
        strides.resize(strides.isEmpty() ? spatial : strides.size(), 1);
        dilations.resize(dilations.isEmpty() ? spatial : dilations.size(), 1);
        pads.resize(pads.isEmpty() ? 2 * spatial : pads.size(), 0);
        outputPadding.resize(outputPadding.isEmpty() ? spatial : outputPadding.size(), 0);
        const QByteArray autoPad = attributes.value(QStringLiteral("auto_pad")).text;
        const bool same = autoPad == "SAME_UPPER" || autoPad == "SAME_LOWER";
        const bool valid = autoPad == "VALID";
        if (kernel.size() != spatial || strides.size() != spatial || dilations.size() != spatial ||
            pads.size() != 2 * spatial || outputPadding.size() != spatial || attributes.contains(QStringLiteral("output_shape")) ||
            (!same && !valid && !autoPad.isEmpty() && autoPad != "NOTSET") || (transposed && (same || valid)))
            return std::nullopt;
        const qint64 group = attributeInteger("group", 1);
        QList<quint64> out{x[0], convolution ? weights->dims[0]
                                 : transposed ? saturatingProduct(weights->dims[1], quint64(std::max<qint64>(group, 0)))
                                              : x[1]};
        for (qsizetype i = 0; i < spatial; ++i) {
            const qint64 side = signedSide(x[2 + i]), stride = strides[i], dilation = dilations[i];
            const qint64 before = pads[i], after = pads[i + spatial];
            constexpr qint64 bound = qint64(1) << 30; // beyond what OpenCV takes, and no sum below overflows
            if (stride < 1 || dilation < 1 || (pooling && dilation != 1) || kernel[i] < 1 || kernel[i] > bound ||
                dilation > bound || stride > bound || std::abs(before) > bound || std::abs(after) > bound ||
                outputPadding[i] < 0 || outputPadding[i] > bound || side > bound)
                return std::nullopt;
            const qint64 extent = (kernel[i] - 1) * dilation + 1;
            qint64 result = 0;
            if (transposed) {
                result = stride * (side - 1) + outputPadding[i] + extent - before - after;
            } else if (same) {
                result = (side + stride - 1) / stride;
            } else {
                const qint64 span = side + (valid ? 0 : before + after) - extent;
                if (span < 0)
                    return std::nullopt;
                const bool ceil = pooling && attributeInteger("ceil_mode", 0) != 0;
                result = (ceil ? (span + stride - 1) / stride : span / stride) + 1;
                // The last window starts inside the picture or its leading padding.
                if (pooling && !valid && after != 0 && (result - 1) * stride >= side + after)
                    --result;
            }
            out << sideOf(double(result));
        }
        return out;
    }

    if (op == QLatin1String("GlobalAveragePool") || op == QLatin1String("GlobalMaxPool")) {
        if (rank < 3)
            return std::nullopt;
        QList<quint64> out = x.mid(0, 2);
        out.resize(rank, 1);
        return out;
    }

    if (op == QLatin1String("Gemm") || op == QLatin1String("MatMul")) {
        const QList<quint64> b = in.size() > 1 && in[1] ? in[1]->dims : QList<quint64>{};
        if (rank < 2 || b.size() < 2)
            return std::nullopt;
        if (op == QLatin1String("Gemm")) {
            if (rank != 2 || b.size() != 2)
                return std::nullopt;
            return QList<quint64>{x[attributeInteger("transA", 0) ? 1 : 0], b[attributeInteger("transB", 0) ? 0 : 1]};
        }
        QList<quint64> out = broadcast({x.mid(0, rank - 2), b.mid(0, b.size() - 2)});
        out << x[rank - 2] << b.last();
        return out;
    }

    // The kinds folded for constants work out a layer's sides the same way.
    static const QSet<QString> alsoFolded{QStringLiteral("Concat"),  QStringLiteral("Reshape"),
                                          QStringLiteral("Slice"),   QStringLiteral("Squeeze"),
                                          QStringLiteral("Unsqueeze"), QStringLiteral("Pad"),
                                          QStringLiteral("Add"),     QStringLiteral("Sub"),
                                          QStringLiteral("Mul"),     QStringLiteral("Div")};
    const bool flattened = op == QLatin1String("Flatten") && attributeInteger("axis", 1) == 1;
    // Transpose only with its order given.
    const bool transpose = op == QLatin1String("Transpose") && integers("perm").size() == rank;
    if (!alsoFolded.contains(op) && !flattened && !transpose)
        return std::nullopt;
    const std::optional<Constant> out = fold(op, in, attributes);
    if (!out)
        return std::nullopt;
    return out->dims;
}

// The constants the importer builds while it reads a graph: initializers,
// Constant nodes, and the outputs of the nodes it folds because all their
// inputs are constant (or, for Shape, of a fixed size). Summed as declared
// or worked out, so that a small file whose tensors are huge is seen before
// the importer fills them. Names are compared as the file's bytes, and the
// first tensor of a name is the one the importer uses: all initializers come
// before the nodes, in file order; every tensor made still counts.
class GraphConstants {
public:
    QByteArray addInitializer(QByteArrayView bytes) {
        Tensor tensor = readTensor(bytes);
        made(tensor.name, tensor.constant);
        return tensor.name;
    }

    // A graph input that is no initializer: the importer takes its declared
    // sides, an unnamed batch of a picture counted as one.
    void addInput(const QByteArray& name, const OnnxTensorInfo& input) {
        QList<quint64> dims;
        for (qsizetype i = 0; i < input.shape.size(); ++i) {
            if (input.shape[i] > 0)
                dims << quint64(input.shape[i]);
            else if (i == 0 && input.shape.size() >= 3)
                dims << 1;
            else
                return;
        }
        layerMade(name, dims);
    }

    // NodeProto: input = 1, output = 2, op_type = 4, attribute = 5.
    void addNode(QByteArrayView bytes) {
        QList<QByteArray> inputs, outputs;
        QString op;
        QHash<QString, Attribute> attributes;
        WireReader reader(bytes);
        while (reader.next()) {
            if (!reader.isMessage())
                continue;
            if (reader.field() == 1)
                inputs << reader.bytes().toByteArray();
            else if (reader.field() == 2)
                outputs << reader.bytes().toByteArray();
            else if (reader.field() == 4)
                op = reader.text();
            else if (reader.field() == 5)
                readAttribute(reader.bytes(), attributes);
        }
        if (outputs.isEmpty())
            return;
        if (op == QLatin1String("Constant")) {
            if (const auto& value = attributes.value(QStringLiteral("value")).tensor)
                made(outputs.first(), value->constant);
            return;
        }
        // The importer replaces the sides it held for these names; those not
        // worked out below are unknown.
        for (const QByteArray& output : std::as_const(outputs))
            m_shapes.remove(output);
        // The inputs' constants, or the sides of the layers' outputs they are.
        std::vector<Constant> layerOutputs;
        layerOutputs.reserve(size_t(inputs.size()));
        QList<const Constant*> operands;
        bool constant = true;
        for (const QByteArray& input : std::as_const(inputs)) {
            if (input.isEmpty()) { // an optional input left out
                operands << nullptr;
                continue;
            }
            if (const auto found = m_constants.constFind(input); found != m_constants.constEnd()) {
                operands << &*found;
                continue;
            }
            const auto shape = m_shapes.constFind(input);
            if (shape == m_shapes.constEnd())
                return; // sides unknown until the graph runs
            layerOutputs.push_back(Constant{*shape, 4, std::nullopt});
            operands << &layerOutputs.back();
            constant = false;
        }
        if (constant || op == QLatin1String("Shape")) {
            if (const std::optional<Constant> output = fold(op, operands, attributes)) {
                made(outputs.first(), *output);
                return;
            }
        }
        if (const auto dims = layerShape(op, operands, attributes))
            layerMade(outputs.first(), *dims);
    }

    quint64 bytes() const { return m_bytes; }

private:
    static void readAttribute(QByteArrayView bytes, QHash<QString, Attribute>& attributes) {
        WireReader reader(bytes);
        QString name;
        Attribute attribute;
        while (reader.next()) {
            if (reader.field() == 1 && reader.isMessage())
                name = reader.text();
            else if (reader.field() == 3 && reader.isVarint())
                attribute.integer = qint64(reader.value());
            else if (reader.field() == 5 && reader.isMessage())
                attribute.tensor = readTensor(reader.bytes());
            else if (reader.field() == 4 && reader.isMessage())
                attribute.text = reader.bytes().toByteArray();
            else if (reader.field() == 7)
                appendFloats(reader, attribute.floats, maximumDims * 2);
            else if (reader.field() == 8)
                appendIntegers(reader, attribute.integers, maximumDims * 2);
        }
        if (!attributes.contains(name))
            attributes.insert(name, attribute);
    }

    void made(const QByteArray& name, const Constant& constant) {
        m_bytes = saturatingSum(m_bytes, constant.bytes());
        if (!m_constants.contains(name))
            m_constants.insert(name, constant);
    }

    // The importer keeps the sides of every layer's output; only the fixed
    // sides it can hold (1 to INT_MAX) are followed.
    void layerMade(const QByteArray& name, const QList<quint64>& dims) {
        const bool held = dims.size() <= maximumDims &&
                          std::all_of(dims.begin(), dims.end(), [](quint64 side) { return side >= 1 && side <= INT_MAX; });
        if (held)
            m_shapes.insert(name, dims);
        else
            m_shapes.remove(name);
    }

    quint64 m_bytes = 0;
    QHash<QByteArray, Constant> m_constants;
    // The sides of the graph's inputs and of its layers' outputs.
    QHash<QByteArray, QList<quint64>> m_shapes;
};

} // namespace

OnnxGraphInfo OnnxGraphInfo::read(const QByteArray& bytes) {
    OnnxGraphInfo info;
    QList<std::pair<QByteArray, OnnxTensorInfo>> declaredInputs;
    QList<QByteArrayView> nodes, initializers;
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
                    nodes << graph.bytes();
                else if (graph.field() == 5)
                    initializers << graph.bytes();
                else if (graph.field() == 11) {
                    QByteArray name;
                    OnnxTensorInfo input = readValueInfo(graph.bytes(), &name);
                    declaredInputs.emplace_back(name, std::move(input));
                } else if (graph.field() == 12)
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
    // The importer reads every initializer before the first node.
    GraphConstants constants;
    QSet<QByteArray> initializerNames;
    for (const QByteArrayView initializer : std::as_const(initializers))
        initializerNames.insert(constants.addInitializer(initializer));
    // Older graphs list their weights among the inputs as well.
    for (const auto& [name, input] : std::as_const(declaredInputs)) {
        if (initializerNames.contains(name))
            continue;
        info.inputs << input;
        constants.addInput(name, input);
    }
    for (const QByteArrayView node : std::as_const(nodes))
        constants.addNode(node);
    info.constantBytes = constants.bytes();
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
