#pragma once

#include "document/ProgramViewModel.h"

#include <QDialog>
#include <QPointer>
#include <QWidget>
#include <functional>

class QUndoStack;

namespace quillmarsh {

class ProgramDescriptionView;
class UIBlockSection;
class UIOperationSection;

// The editor screen of one open snippet: the description header, the block
// list and the operation bar. It starts model preloading when it comes on
// screen, releases the loaded pipelines when it goes away, and shows the
// function sheet that a running block asks for.
class ProgramView : public QWidget {
    Q_OBJECT
public:
    // Presents the sheet of a block's request over `parent`; it answers the
    // document's parked request itself.
    using FunctionSheetFactory =
        std::function<QDialog*(QWidget* parent, ProgramViewModel* viewModel, ProgramViewModel::FunctionSheetType type)>;
    static void setFunctionSheetFactory(FunctionSheetFactory factory);
    // What an empty snippet shows in place of its block list; made when the
    // snippet becomes empty and kept until it has a block again.
    using EmptyPlaceholderFactory = std::function<QWidget*(QWidget* parent)>;
    static void setEmptyPlaceholderFactory(EmptyPlaceholderFactory factory);

    ProgramView(ProgramViewModel* viewModel, QUndoStack* undoManager, QWidget* parent = nullptr);
    ~ProgramView() override;

    ProgramViewModel* viewModel() const { return m_viewModel; }
    ProgramDescriptionView* header() const { return m_header; }
    UIBlockSection* blockSection() const { return m_blocks; }
    UIOperationSection* operationSection() const { return m_operations; }
    QDialog* functionSheet() const { return m_functionSheet; }
    QWidget* emptyPlaceholder() const { return m_placeholder; }

signals:
    // Emitted once each time the screen comes on screen (after preloading started).
    void appeared();

protected:
    void showEvent(QShowEvent* event) override;
    void hideEvent(QHideEvent* event) override;

private:
    void preload();
    void followFunctionSheet();
    void followEmptiness();

    ProgramViewModel* m_viewModel;
    ProgramDescriptionView* m_header;
    UIBlockSection* m_blocks;
    UIOperationSection* m_operations;
    QPointer<QDialog> m_functionSheet;
    QPointer<QWidget> m_placeholder;
};

} // namespace quillmarsh
