#pragma once

#include "core/Expression.h"
#include "core/StatusState.h"

#include <QDialog>
#include <QPointer>
#include <QWidget>
#include <functional>
#include <memory>
#include <optional>

class QUndoStack;
class QToolButton;
class QStackedWidget;
class QHBoxLayout;
class QMenu;
class QAction;

namespace quillmarsh {

class BarButton;
class ProgramViewModel;
class StatusSubscription;
class StatusView;

// The bar of the program screen: the operation search (or the preload status
// while models are prepared), undo and redo, run and stop, the log console,
// the memory gauge and the menu of further screens. The screens it opens are
// registered by the folders that build them; a screen nobody registered has
// no entry in the bar.
class UIOperationSection : public QWidget {
    Q_OBJECT
public:
    enum class UIOperationSectionSheetType { operation, logger, store, publishing, help, config, chat };
    Q_ENUM(UIOperationSectionSheetType)
    using SheetType = UIOperationSectionSheetType;

    // What a screen of the bar is built with.
    struct SheetContext {
        QWidget* parent;                 // the window to cover
        ProgramViewModel* viewModel;
        QUndoStack* undoManager;
        std::function<void(const Expression&)> addOperation; // the operation picker's callback
    };
    // Builds and presents the screen; the bar learns of its end through finished().
    using SheetFactory = std::function<QDialog*(const SheetContext&)>;
    static void setSheetFactory(SheetType type, SheetFactory factory);
    static bool hasSheetFactory(SheetType type);
    // The account entry of the menu: "..." while the account loads, "Sign Out"
    // while signed in, nothing otherwise; read each time the menu opens.
    enum class AccountState { signedOut, loading, signedIn };
    static void setAccountEntry(std::function<AccountState()> state, std::function<void()> signOut);
    QAction* accountAction() const { return m_accountAction; }
    void refreshAccountEntry();
    // The memory gauge of the bar (32 x 32); none: no gauge column.
    static void setMemoryGaugeFactory(std::function<QWidget*(QWidget* parent)> factory);

    UIOperationSection(ProgramViewModel* viewModel, QUndoStack* undoManager, QWidget* parent = nullptr);
    ~UIOperationSection() override;

    std::optional<SheetType> sheetType() const { return m_sheetType; }
    QDialog* sheet() const { return m_sheet; }
    void setSheetType(std::optional<SheetType> type);
    qint64 loggerViewedCount() const { return m_loggerViewedCount; }
    const StatusState& preloadStatus() const { return m_preloadStatus; }

    // A run is on (or has not ended yet) and has not failed.
    bool isRunning() const;
    void runOrStop();
    void addOperation(const Expression& expression);
    void subscribePreloadStatus();

    BarButton* undoButton() const { return m_undo; }
    BarButton* redoButton() const { return m_redo; }
    BarButton* runButton() const { return m_run; }
    BarButton* consoleButton() const { return m_console; }
    QToolButton* menuButton() const { return m_menuButton; }
    QMenu* menu() const { return m_menu; }
    QWidget* searchField() const { return m_search; }
    StatusView* statusView() const { return m_status; }
    // The run column's action: cancel downloads or run/stop.
    bool runButtonCancelsDownloads() const;

protected:
    void showEvent(QShowEvent* event) override;

private:
    void refresh();
    void buildMenu();
    void openFromMenu(SheetType type);

    ProgramViewModel* m_viewModel;
    QPointer<QUndoStack> m_undoManager;
    std::optional<SheetType> m_sheetType;
    QPointer<QDialog> m_sheet;
    qint64 m_loggerViewedCount = 0;
    StatusState m_preloadStatus = StatusState::ready();
    std::unique_ptr<StatusSubscription> m_stateSubscriber;

    QStackedWidget* m_head;
    QWidget* m_search;
    StatusView* m_status;
    BarButton* m_undo;
    BarButton* m_redo;
    BarButton* m_run;
    BarButton* m_chat;
    BarButton* m_console;
    QWidget* m_gauge = nullptr;
    QToolButton* m_menuButton;
    QMenu* m_menu;
    QAction* m_accountAction = nullptr;
};

} // namespace quillmarsh
