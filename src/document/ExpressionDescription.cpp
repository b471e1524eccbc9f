/*
 * Builds record-style strings for blocks and their type annotations, field by field. Small helpers
 * render each kind of field: quoted text, Optional(...) or nil, full-precision numbers, bracketed
 * lists, and byte sizes. Annotation lists recurse through describe(TypeAnnotion). Expression's
 * fields are written out in the order they are listed here.
 */
#include "document/ExpressionDescription.h"

#include <QStringList>

namespace quillmarsh {

namespace {

// Wraps the text in double quotes and leaves its contents unchanged.
QString quoted(const QString& text) { return QLatin1Char('"') + text + QLatin1Char('"'); }

// A present value is rendered by `render` and wrapped as Optional(...); an absent one is the bare
// word nil.
template <typename T, typename F>
QString optional(const std::optional<T>& value, F render) {
    return value ? QStringLiteral("Optional(") + render(*value) + QLatin1Char(')') : QStringLiteral("nil");
}

// Uses 17 significant digits so the text reads back to the same double; for example, 0.1 prints as
// 0.10000000000000001.
QString number(double value) { return QString::number(value, 'g', 17); }

// Each annotation goes through describe(TypeAnnotion), so nested typeParameters recurse; an empty
// list prints as [].
QString annotations(const QList<TypeAnnotion>& list) {
    QStringList parts;
    for (const TypeAnnotion& a : list)
        parts << ExpressionDescription::describe(a);
    return QLatin1Char('[') + parts.join(QStringLiteral(", ")) + QLatin1Char(']');
}

QString texts(const QStringList& list) {
    QStringList parts;
    for (const QString& t : list)
        parts << quoted(t);
    return QLatin1Char('[') + parts.join(QStringLiteral(", ")) + QLatin1Char(']');
}

// Only the length is shown, for example "12 bytes"; the contents never appear in the text.
QString bytes(const QByteArray& data) { return QString::number(data.size()) + QStringLiteral(" bytes"); }

} // namespace

QString ExpressionDescription::describe(const std::optional<QString>& text) { return optional(text, quoted); }

// typeParameters recurse through annotations(), so nested parameters print in full at each level.
QString ExpressionDescription::describe(const TypeAnnotion& a) {
    return QStringLiteral("TypeAnnotion(id: %1, type: %2, dataType: %3, typeParameters: %4)")
        .arg(quoted(a.id), toString(a.type), toString(a.dataType), annotations(a.typeParameters));
}

// Declarings appear as "key": "value" pairs in the container's own iteration order.
QString ExpressionDescription::describe(const Expression& e) {
    QStringList declarings;
    for (auto it = e.declarings.cbegin(); it != e.declarings.cend(); ++it)
        declarings << quoted(it.key()) + QStringLiteral(": ") + quoted(it.value());
    // A generic lambda, so one renderer serves every enum field through its own toString overload.
    const auto enumName = [](auto v) { return toString(v); };
    const auto boolean = [](bool v) { return v ? QStringLiteral("true") : QStringLiteral("false"); };
    const auto integer = [](qint64 v) { return QString::number(v); };

    // An empty declarings map prints as [:], which sets it apart from an empty list's [].
    const QStringList fields{
        QStringLiteral("id: ") + quoted(e.id),
        QStringLiteral("type: ") + toString(e.type),
        QStringLiteral("params: ") + annotations(e.params),
        QStringLiteral("returnType: ") + annotations(e.returnType),
        QStringLiteral("declarings: [") + (declarings.isEmpty() ? QStringLiteral(":") : declarings.join(QStringLiteral(", "))) + QLatin1Char(']'),
        QStringLiteral("url: ") + describe(e.url),
        QStringLiteral("modelType: ") + optional(e.modelType, enumName),
        QStringLiteral("saliencyType: ") + optional(e.saliencyType, enumName),
        QStringLiteral("showConfirmer: ") + optional(e.showConfirmer, boolean),
        QStringLiteral("confidenceThreshold: ") + optional(e.confidenceThreshold, number),
        QStringLiteral("seed: ") + optional(e.seed, integer),
        QStringLiteral("guidanceScale: ") + optional(e.guidanceScale, number),
        QStringLiteral("numInferenceSteps: ") + optional(e.numInferenceSteps, integer),
        QStringLiteral("disableSafety: ") + optional(e.disableSafety, boolean),
        QStringLiteral("numberOfImages: ") + optional(e.numberOfImages, integer),
        QStringLiteral("strength: ") + optional(e.strength, number),
        QStringLiteral("languages: ") + optional(e.languages, texts),
        QStringLiteral("code: ") + optional(e.code, bytes),
        QStringLiteral("codePack: ") + optional(e.codePack, bytes),
        QStringLiteral("editMode: ") + optional(e.editMode, enumName),
        QStringLiteral("printOptions: ") + optional(e.printOptions, enumName),
        QStringLiteral("fileNamePrefix: ") + describe(e.fileNamePrefix),
    };
    // The result reads Expression(id: "...", type: ..., ...), with the fields separated by commas.
    return QStringLiteral("Expression(") + fields.join(QStringLiteral(", ")) + QLatin1Char(')');
}

} // namespace quillmarsh
