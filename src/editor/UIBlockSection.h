#pragma once

#include "core/Expression.h"

#include <QColor>
#include <QHash>
#include <QSet>
#include "core/Program.h"
#include "ui/SheetDialog.h"

#include <QPointer>
#include <QScrollArea>
#include <functional>
#include <memory>
#include <optional>

class QKeyEvent;
class QUndoStack;

namespace quillmarsh {

class CommonUIBlock;
class CommonUIBlockButtonGroup;
class ErrorMessageBlock;
class ProgramViewModel;

// The column of block cards of a snippet, in program order, each tinted by
// its block's state and joined to the next by a short bar. Each card carries
// the buttons that move or delete its block (undoable); a click elsewhere on a
// card opens the block editor in a sheet.
//
// From the keyboard the column is one Tab stop that leads to its current
// card: the arrows (and Home, End) move among the cards, Return, Enter or Space
// opens the editor as a click does, and Tab goes on to the card's buttons and
// then out of the column.
//
// Snippets can hold tens of thousands of blocks, so only the rows near the
// visible area have widgets: rows scrolled away return their widgets to a
// pool, and an edit moves, binds or releases only the rows it touches.
class UIBlockSection : public QScrollArea {
    Q_OBJECT
public:
    // The banner above the editor for the block as the editor holds it now;
    // nullptr for none. The editor asks again whenever its copy changes, and
    // when the section (if one is given) says the blocks' errors changed, as a
    // preload that fails while the editor is open does.
    class BannerSource {
    public:
        using Make = std::function<ErrorMessageBlock*(const Expression& held)>;
        BannerSource(std::nullptr_t = nullptr) {}
        explicit BannerSource(Make make, const UIBlockSection* section = nullptr)
            : m_make(std::move(make)), m_section(section) {}
        explicit operator bool() const { return bool(m_make); }
        ErrorMessageBlock* operator()(const Expression& held) const { return m_make(held); }
        const UIBlockSection* section() const { return m_section; }

    private:
        Make m_make;
        QPointer<const UIBlockSection> m_section;
    };
    // Fills the sheet with the editor of `expression`: the banner (when a
    // source is given) above it, a button labelled `saveButtonText` that hands
    // the edited copy to `callback`.
    using BlockEditorFactory = std::function<void(SheetDialog* sheet, const Expression& expression,
                                                  BannerSource banner, const QString& saveButtonText,
                                                  std::function<void(const Expression&)> callback)>;
    static void setBlockEditorFactory(BlockEditorFactory factory);
    static bool hasBlockEditorFactory();

    UIBlockSection(ProgramViewModel* viewModel, QUndoStack* undoManager, QWidget* parent = nullptr);

    // The card's tint: red for the failed block, blue for the running one, red
    // for the block the analysis rejects, else "TextColor".
    QColor blockColor(const Expression& e) const;
    // The banner of the editor sheet for `held`, a block as the editor holds
    // it: the static error the snippet would have with `held` in its block's
    // place, when that error is `held`'s; or else (only when there is no
    // static error at all) the run-time error of the block's last run, while
    // `held` is still the block that failed. nullptr for none.
    ErrorMessageBlock* errorBanner(const Expression& held) const;
    // The id of the block that runs now (the last of the tree path), if any.
    std::optional<QString> runningId() const;

    void openEditor(const Expression& e);
    void saveEditedBlock(const Expression& e);
    std::optional<Expression> currentEditingExpression() const { return m_currentEditingExpression; }
    bool blockEditorViewPresented() const { return m_sheet != nullptr; }

    QStringList rowIds() const;
    // The card and buttons of a row; a row off screen gets its widgets here.
    CommonUIBlock* card(const QString& id);
    CommonUIBlockButtonGroup* buttons(const QString& id);
    // Rows that draw a bar to the next card.
    bool hasConnectingBar(const QString& id) const;

signals:
    // The static or the run-time error of the snippet changed.
    void blockErrorsChanged();

protected:
    void resizeEvent(QResizeEvent* event) override;
    void scrollContentsBy(int dx, int dy) override;
    void focusInEvent(QFocusEvent* event) override;
    bool focusNextPrevChild(bool next) override;

private:
    struct Row {
        QWidget* container = nullptr;
        CommonUIBlock* card = nullptr;
        CommonUIBlockButtonGroup* buttons = nullptr;
        std::shared_ptr<QString> boundId; // the id the row shows now

    };
    void rebuild();
    void retint();
    void layoutRows();
    void resizeContent();
    Row bind(int index);
    void release(const QString& id);
    Row makeRow();
    int indexOf(const QString& id) const;
    const Expression& block(int index) const;
    bool eventFilter(QObject* watched, QEvent* event) override;
    bool cardKey(CommonUIBlock* card, QKeyEvent* key);
    // The id of the row that holds the focus, if one does.
    QString focusedRowId() const;
    // Gives the focus to a row's card and scrolls it into view.
    void focusRow(int index, Qt::FocusReason reason);
    int currentIndex() const;

    ProgramViewModel* m_viewModel;
    QPointer<QUndoStack> m_undoManager;
    QWidget* m_content;
    Program m_program;
    QStringList m_order;                 // row ids, first statement of each id
    QList<qsizetype> m_statementIndex;   // the statement of each row, when ids repeat
    QHash<QString, Row> m_rows;          // rows with widgets, by id
    QList<Row> m_pool;                   // row widgets not in use
    QSet<QString> m_editing;             // rows whose buttons are in edit mode
    QString m_currentId;                 // the card the keyboard was on last
    std::optional<Expression> m_currentEditingExpression;
    QPointer<SheetDialog> m_sheet;
};

} // namespace quillmarsh
