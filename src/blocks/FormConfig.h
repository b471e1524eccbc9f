#pragma once

#include "core/Expression.h"

#include <QList>
#include <QString>
#include <functional>

namespace quillmarsh {

// Which annotation list of a block a card edits.
enum class AnnotationList { params, returnType };

QList<TypeAnnotion>& annotationList(Expression& expression, AnnotationList list);
const QList<TypeAnnotion>& annotationList(const Expression& expression, AnnotationList list);

// The per-kind configuration of the block editor: texts, which cards show,
// what may be edited, the types offered for new slots, and the hooks that keep
// generated result outputs in step with the inputs.
struct FormConfig {
    using AnnotationHook = std::function<void(const TypeAnnotion&, Expression&, AnnotationList)>;

    QString title;
    QString desc;
    QString inputDesc;
    QString outputDesc;
    bool inputDisabled = false;
    bool outputDisabled = false;
    bool shoudDisplayInput = true;
    bool shoudDisplayOutput = true;
    bool isPipe = false;
    bool isOutputEditable = true;
    bool isInputEditable = true;
    bool isVariableDeclarationEditable = true;
    QList<DataType> inputSuppotedTypes;
    QList<DataType> inputSupportedArrayElements;
    QList<DataType> outputSuppotedTypes;
    QList<DataType> outputSupportedArrayElements;
    AnnotationHook onAddTypeAnnotionCallback;
    AnnotationHook onDeleteTypeAnnotionCallback;

    // The configuration of a block; reads only its kind and model type.
    static FormConfig formConfig(const Expression& expression);

    // The add hook of the vision rows: appends a result output for the added
    // input and declares a fresh variable for it.
    static void addResultAnnotation(DataType resultType, const TypeAnnotion& added, Expression& expression);
    // The delete hook of the vision rows: removes the input's result output
    // and the variables that `before` declared for it.
    static void removeResultAnnotation(const Expression& before, const TypeAnnotion& deleted, Expression& expression);
};

// "var" + (count + 1), increased until the block declares no such name.
QString nextVariableName(const Expression& expression);

} // namespace quillmarsh
