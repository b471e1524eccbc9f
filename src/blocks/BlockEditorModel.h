#pragma once

#include "blocks/FormConfig.h"
#include "blocks/Tree.h"
#include "core/Expression.h"

#include <QObject>
#include <QString>
#include <functional>
#include <optional>
#include <vector>

namespace quillmarsh {

// The block editor's working copy of one block, its three edit modes and every
// edit the sheet and its cards make. It never touches the snippet: the save
// action hands a copy to the opener's callback.
class BlockEditorModel : public QObject {
    Q_OBJECT
public:
    using Callback = std::function<void(const Expression&)>;
    enum class ChipLook { plain, deletable, declarable };

    // One variable of the block; `output` is absent when no output has the id.
    struct Declaration {
        QString name;
        QString outputId;
        std::optional<TypeAnnotion> output;
    };

    BlockEditorModel(Expression expression, QString saveButtonText, Callback callback,
                     bool showEditModeForInputCard = false, bool showEditModeForOutputCard = false,
                     bool showEditModeForDeclarationCard = false, QObject* parent = nullptr);

    const Expression& expression() const { return m_expression; }
    FormConfig formConfig() const { return FormConfig::formConfig(m_expression); }
    const QString& saveButtonText() const { return m_saveButtonText; }

    bool editMode(AnnotationList list) const;
    void setEditMode(AnnotationList list, bool on);
    bool declarationEditMode() const { return m_declarationEditMode; }
    void setDeclarationEditMode(bool on);

    // What an annotation card shows, from the flags, the list and the configuration.
    bool showsEditToggle(AnnotationList list) const;
    bool showsAddButton(AnnotationList list) const;
    ChipLook chipLook(AnnotationList list) const;
    std::vector<Tree<DataType>> categories(AnnotationList list) const;
    static std::vector<Tree<DataType>> typeCategories(const QList<DataType>& types,
                                                      const QList<DataType>& arrayElements);

    QList<Declaration> declarations() const;

    void addAnnotation(const TypeAnnotion& annotation, AnnotationList list);
    void deleteAnnotation(const TypeAnnotion& annotation, AnnotationList list);
    // Declares the next free "var" name for the output; false when the block
    // has no output of that id (printed, nothing changes).
    bool declareVariable(const TypeAnnotion& output);
    // Refused (false) for an empty name or one the block already declares.
    bool changeVariableName(const QString& from, const QString& to);
    void removeDeclaration(const QString& name);

    void applyTextRecognitionSettings(bool showConfirmer, double confidenceThreshold, const QStringList& languages);
    void applyModelSettings(const QString& url, ModelType modelType, SaliencyType saliencyType, bool showConfirmer,
                            double confidenceThreshold, qint64 seed, double guidanceScale, qint64 numInferenceSteps,
                            bool disableSafety, qint64 numberOfImages, double strength);
    // Applied after the current event has been handled.
    void applyJavascriptEdit(std::optional<CodeEditMode> editMode, std::optional<QByteArray> code,
                             std::optional<QByteArray> codePack);
    void applyPrintOptions(std::optional<PrintOptions> printOptions);
    void applyURL(const QString& url);
    void applyFileNamePrefix(const QString& prefix);

    // Hands a copy of the working copy to the callback; nothing else.
    void save() const;

signals:
    void expressionChanged();
    void editModesChanged();

private:
    void commit(Expression changed);
    static void rewriteModelAnnotations(Expression& e, ModelType modelType);

    Expression m_expression;
    QString m_saveButtonText;
    Callback m_callback;
    bool m_inputEditMode;
    bool m_outputEditMode;
    bool m_declarationEditMode;
};

} // namespace quillmarsh
