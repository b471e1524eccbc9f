#pragma once

#include "blocks/BlockEditorModel.h"
#include "blocks/DeclarationCell.h"
#include "editor/UIBlockSection.h"
#include "ui/SheetDialog.h"

#include <QPointer>
#include <QScrollArea>
#include <functional>

class QPushButton;
class QVBoxLayout;

namespace quillmarsh {


// The editor of one block: a header naming the kind, an optional banner (the
// state of the block as the editor holds it, rebuilt as that or the snippet's
// errors change), the kind's settings card, and the Input, Output and Variable
// Declarations cards, all over a private working copy. Its save button (a
// navigation-bar item) hands the copy to the callback; the view never closes
// itself and never touches the snippet. Pages it opens (type chooser, language
// list) are pushed onto the sheet it is presented in.
class BlockEditorView : public QScrollArea {
    Q_OBJECT
public:
    BlockEditorView(Expression expression, bool showEditModeForInputCard, bool showEditModeForOutputCard,
                    UIBlockSection::BannerSource banner, QString saveButtonText, BlockEditorModel::Callback callback,
                    QString textEditing = QString(), bool showEditModeForDeclarationCard = false,
                    QWidget* parent = nullptr);

    BlockEditorModel* model() const { return m_model; }
    QPushButton* saveButton() const { return m_save; }
    // The kind's settings card, or nullptr for a kind without one.
    QWidget* settingsCard() const { return m_settingsCard; }
    QList<DeclarationCell*> declarationCells() const;
    SheetDialog* sheet() const { return m_sheet; }
    // The banner shown now, or nullptr.
    QWidget* banner() const { return m_banner; }

    // Shows the editor as the sheet's next page, its save button in the bar.
    void presentIn(SheetDialog* sheet);

    // Registers the editor with the block list and the operation bar (the
    // block editor and the operation picker sheets).
    static void installFactories();

    // The JavaScript block's card lives in a library that builds on this one;
    // it registers itself here. Without a factory that block shows no card.
    using JavascriptEditCallback = std::function<void(std::optional<CodeEditMode> editMode,
                                                      std::optional<QByteArray> code,
                                                      std::optional<QByteArray> codePack)>;
    using JavascriptCardFactory =
        std::function<QWidget*(const Expression& expression, JavascriptEditCallback editDoneCallback)>;
    static void setJavascriptCardFactory(JavascriptCardFactory factory);

private:
    QWidget* buildHeader();
    QWidget* buildSettingsCard();
    QWidget* annotationCard(AnnotationList list, const QString& icon, const QString& title);
    QWidget* declarationCard();
    QWidget* editToggle(bool on, std::function<void()> flip);
    void toggleDeclarationEditMode();
    void save();
    void push(QWidget* page, const QString& title);
    void pop();
    void rebuildCards();
    void refreshBanner();

    BlockEditorModel* m_model;
    QString m_textEditing;
    QVBoxLayout* m_column = nullptr;
    QWidget* m_settingsCard = nullptr;
    UIBlockSection::BannerSource m_bannerSource;
    QWidget* m_banner = nullptr;
    QWidget* m_cards = nullptr;
    QList<QPointer<DeclarationCell>> m_cells;
    QPushButton* m_save;
    QPointer<SheetDialog> m_sheet;
};

} // namespace quillmarsh
