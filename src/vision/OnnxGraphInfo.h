#pragma once

#include <QByteArray>
#include <QHash>
#include <QList>
#include <QString>
#include <optional>

namespace quillmarsh {

// The declared shape of a graph input or output; -1 marks a dimension that
// is symbolic or absent, 0 a declared size that is not positive.
struct OnnxTensorInfo {
    // TensorProto.DataType: 1 float, 2 uint8, ...; 0 when not declared.
    static constexpr int floatType = 1;

    QString name;
    QList<qint64> shape;
    int elementType = 0;
};

// What the runtime needs to know of an ONNX graph without running it: the
// inputs (initializers excluded), the outputs, the metadata properties and
// the size of its constants.
// Read straight from the protobuf wire format of ModelProto.
class OnnxGraphInfo {
public:
    QList<OnnxTensorInfo> inputs;
    QList<OnnxTensorInfo> outputs;
    QHash<QString, QString> metadata;
    // The bytes of the constants the importer makes while it reads the graph
    // (initializers, Constant nodes, and the nodes it folds because their
    // inputs are constant, such as ConstantOfShape, Concat or Expand), saturating.
    quint64 constantBytes = 0;

    // Throws EvaluationError unknownError when the bytes are not a model, or a
    // tensor carries less data than it declares (the importer would read past it).
    static OnnxGraphInfo read(const QByteArray& bytes);

    std::optional<OnnxTensorInfo> input(const QString& name) const;
    bool hasOutput(const QString& name) const;
    QList<QString> outputNames() const;
};

} // namespace quillmarsh
