#pragma once

#include "core/Expression.h"
#include "link/CardForJavascriptViewModel.h"
#include "link/ConnectionManager.h"

#include <QPointer>
#include <QWidget>
#include <functional>
#include <optional>

class QComboBox;
class QLabel;
class QPushButton;
class QToolButton;

namespace quillmarsh {

class EditorLinkingButton;

// The settings card of a JavaScript block: its edit mode and the size of its
// code pack, and the live link to the code editor for this block. It opens the
// block's code in the paired editor, keeps the shared poller running while it
// is on screen, and hands pulled code to its creator on "Save Change". It never
// changes the block itself.
class CardForJavascript : public QWidget {
    Q_OBJECT
public:
    using EditDoneCallback = std::function<void(std::optional<CodeEditMode> mode, std::optional<QByteArray> code,
                                                std::optional<QByteArray> codePack)>;

    CardForJavascript(Expression expression, EditDoneCallback editDoneCallback,
                      ConnectionManager* connection = ConnectionManager::shared(),
                      CardForJavascriptViewModel* logic = CardForJavascriptViewModel::shared(),
                      QWidget* parent = nullptr);
    ~CardForJavascript() override;

    // Builds this card for JavaScript blocks in the block editor.
    static void registerWithBlockEditor();

    CodeEditMode codeEditMode() const { return m_codeEditMode; }
    // "1234 Bytes", or "Empty".
    static QString packSizeText(const std::optional<QByteArray>& pack);
    // The size and SHA-256 prefix of held code, shown before it is saved.
    static QString reviewText(const std::optional<QByteArray>& code);

    void startEditing();
    void saveChange();
    // Reads the link and the poller again (the link's published changes do it too).
    void refresh();

    QComboBox* modePicker() const { return m_modePicker; }
    QLabel* packSizeLabel() const { return m_packSize; }
    QPushButton* openButton() const { return m_open; }
    QToolButton* resultIndicator() const { return m_indicator; }
    QPushButton* saveChangeButton() const { return m_saveChange; }
    QLabel* reviewLabel() const { return m_review; }
    EditorLinkingButton* linkingButton() const { return m_linking; }
    QToolButton* helpButton() const { return m_help; }

protected:
    void showEvent(QShowEvent* event) override;
    void hideEvent(QHideEvent* event) override;

private:
    QWidget* buildContent();

    QPointer<ConnectionManager> m_connection;
    Expression m_expression;
    CodeEditMode m_codeEditMode;
    EditDoneCallback m_editDoneCallback;
    QPointer<CardForJavascriptViewModel> m_logic;
    bool m_listening = false;
    QToolButton* m_help = nullptr;
    QComboBox* m_modePicker = nullptr;
    QLabel* m_packSize = nullptr;
    QPushButton* m_open = nullptr;
    QToolButton* m_indicator = nullptr;
    QPushButton* m_saveChange = nullptr;
    QLabel* m_review = nullptr;
    EditorLinkingButton* m_linking = nullptr;
};

} // namespace quillmarsh
