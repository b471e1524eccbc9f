#include "core/StaticAnalyzer.h"

#include <QHash>
#include <QRegularExpression>
#include <QSet>

#include <algorithm>

namespace quillmarsh {

namespace {

// The model URL pattern "^(https?|file):\/\/\/?.*\.(mlmodel|onnx|zip)$" as ICU reads it,
// spelled for PCRE2: ICU's "." excludes every line terminator (PCRE2's only \n),
// and ICU's "$" also matches before one final line terminator or a final CR LF
// (PCRE2's only before a final \n). ".onnx", what the model block's file chooser
// offers, names one ONNX graph as ".mlmodel" does. The file ending compares
// without regard to case, as the chooser's filter does ("net.ONNX" is offered);
// the scheme stays as written.
#define QM_OTHER_TERMINATORS "\\x{0B}\\f\\r\\x{85}\\x{2028}\\x{2029}"
QString modelUrlPattern() {
    QStringList names;
    for (const QString& ending : StaticAnalyzer::modelFileEndings())
        names << ending.mid(1);
    return QStringLiteral("^(https?|file):\\/\\/\\/?[^\\n" QM_OTHER_TERMINATORS "]*\\.(?i:%1)"
                          "(?=\\z|\\r\\n\\z|(?<!\\r)\\n\\z|[" QM_OTHER_TERMINATORS "]\\z)")
        .arg(names.join(QLatin1Char('|')));
}
#undef QM_OTHER_TERMINATORS

// ".mlmodel, .onnx or .zip"
QString endingsInWords() {
    const QStringList& endings = StaticAnalyzer::modelFileEndings();
    return endings.mid(0, endings.size() - 1).join(QLatin1String(", ")) + QLatin1String(" or ") + endings.last();
}

// PCRE2 refuses subjects with unpaired surrogates, which ICU matches as
// ordinary characters; U+FFFD stands in for them without changing the outcome.
QString withPairedSurrogates(const QString& text) {
    if (text.isValidUtf16())
        return text;
    QString out = text;
    for (qsizetype i = 0; i < out.size(); ++i) {
        const QChar c = out.at(i);
        if (c.isHighSurrogate() && i + 1 < out.size() && out.at(i + 1).isLowSurrogate())
            ++i;
        else if (c.isSurrogate())
            out[i] = QChar::ReplacementCharacter;
    }
    return out;
}

// The text form of a set of names: ["a", "b\"c"], each quoted and escaped.
QString quotedList(const QStringList& names) {
    QStringList quoted;
    for (QString name : names) {
        name.replace(QLatin1Char('\\'), QLatin1String("\\\\")).replace(QLatin1Char('"'), QLatin1String("\\\""));
        quoted << QLatin1Char('"') + name + QLatin1Char('"');
    }
    return QLatin1Char('[') + quoted.join(QLatin1String(", ")) + QLatin1Char(']');
}

std::optional<StaticAnalysisError> checkDuplicates(const Expression& e, QSet<QString>& declared) {
    // The names of one block are distinct map keys, so adding them one by one
    // only ever collides with earlier blocks.
    QStringList clashes;
    for (auto it = e.declarings.keyBegin(); it != e.declarings.keyEnd(); ++it) {
        const qsizetype before = declared.size();
        declared.insert(*it);
        if (declared.size() == before)
            clashes << *it;
    }
    if (clashes.isEmpty())
        return std::nullopt;
    return StaticAnalysisError::duplicatedVariableDeclarings(QStringLiteral("found duplicated declartions: ")
                                                             + quotedList(clashes));
}

std::optional<StaticAnalysisError> checkModelSettings(const Expression& e) {
    if (e.type != ASTType::evalCoreMLFunctionCallExpression)
        return std::nullopt;
    if (!e.url || e.url->isEmpty())
        return StaticAnalysisError::invalidExpression(QStringLiteral("url in CoreML Expression cannot be empty"));
    if (!StaticAnalyzer::isValidModelUrl(*e.url))
        return StaticAnalysisError::invalidExpression(
            QStringLiteral("url in CoreML Expression is not valid, it should be a url ends with ") + endingsInWords());
    if (!e.modelType)
        return StaticAnalysisError::invalidExpression(QStringLiteral("Model Type in CoreML Expression cannot be empty"));
    return std::nullopt;
}

std::optional<StaticAnalysisError> checkFit(const Expression& previous, const Expression& e) {
    try {
        TypeAnnotion::isConvertible(StaticAnalyzer::outputsWithoutDeclarations(previous), e.params);
    } catch (const ConversionException&) {
        return StaticAnalysisError::misMatchedExpression(
            QStringLiteral("the input of current Expression should be convertible from the output of the previous "
                           "Expression (Variable Declarations is not included)"));
    }
    return std::nullopt;
}

} // namespace

bool StaticAnalyzer::isValidModelUrl(const QString& url) {
    static const QRegularExpression pattern(modelUrlPattern());
    return pattern.match(withPairedSurrogates(url)).hasMatch();
}

const QStringList& StaticAnalyzer::modelFileEndings() {
    static const QStringList endings{QStringLiteral(".mlmodel"), QStringLiteral(".onnx"), QStringLiteral(".zip")};
    return endings;
}

StaticAnalysisResult StaticAnalyzer::analyze(const Program& program) {
    const QList<Expression>& blocks = program.statements;
    if (blocks.isEmpty())
        return std::nullopt;
    if (!blocks.first().params.isEmpty())
        return std::pair(blocks.first(),
                         StaticAnalysisError::invalidExpression(QStringLiteral("the first expression should accept no parameter")));
    QSet<QString> declared;
    qsizetype declarationCount = 0;
    for (const Expression& e : blocks)
        declarationCount += e.declarings.size();
    declared.reserve(declarationCount);
    const Expression* previous = nullptr;
    for (const Expression& e : blocks) {
        auto error = checkDuplicates(e, declared);
        if (!error)
            error = checkOutputArrays(e);
        if (!error)
            error = checkModelSettings(e);
        if (!error && previous)
            error = checkFit(*previous, e);
        if (error)
            return std::pair(e, *error);
        previous = &e;
    }
    return std::nullopt;
}

std::optional<StaticAnalysisError> StaticAnalyzer::checkOutputArrays(const Expression& e) {
    if (e.type != ASTType::cameraFunctionCallExpression && e.type != ASTType::photoLibraryFunctionCallExpression)
        return std::nullopt;
    const auto arrays = std::count_if(e.returnType.cbegin(), e.returnType.cend(),
                                      [](const TypeAnnotion& t) { return t.dataType == DataType::array; });
    if (arrays >= 2)
        return StaticAnalysisError::invalidExpression(QStringLiteral("the output should not include more than two array type"));
    return std::nullopt;
}

QList<TypeAnnotion> StaticAnalyzer::outputsWithoutDeclarations(const Expression& e) {
    QList<TypeAnnotion> out;
    out.reserve(e.returnType.size());
    // Blocks declare a handful of names; a set only pays off for many.
    if (e.declarings.size() <= 8) {
        const auto ids = e.declarings.values();
        for (const TypeAnnotion& t : e.returnType)
            if (!ids.contains(t.id))
                out << t;
        return out;
    }
    QSet<QString> bound;
    for (const QString& id : e.declarings)
        bound.insert(id);
    for (const TypeAnnotion& t : e.returnType)
        if (!bound.contains(t.id))
            out << t;
    return out;
}

QMap<QString, int> StaticAnalyzer::boundOutputIndices(const Expression& e) {
    QHash<QString, int> firstPosition;
    // Walking backwards leaves the first position of a repeated id.
    for (int i = int(e.returnType.size()) - 1; i >= 0; --i)
        firstPosition.insert(e.returnType[i].id, i);
    QMap<QString, int> out;
    for (auto it = e.declarings.cbegin(); it != e.declarings.cend(); ++it) {
        const auto found = firstPosition.constFind(it.value());
        if (found != firstPosition.cend())
            out.insert(it.key(), *found);
    }
    return out;
}

void StaticAnalyzer::coreMLExpressions(const Program& program, QList<Expression>& into) {
    for (const Expression& e : program.statements)
        if (e.type == ASTType::evalCoreMLFunctionCallExpression && e.url)
            into << e;
}

} // namespace quillmarsh
