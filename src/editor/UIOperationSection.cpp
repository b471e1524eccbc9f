/*
 * The editor's bottom bar: a head row that shows either the operation search button or the preload
 * status, above a row of undo, redo, run, chat, console, an optional gauge and a menu button.
 * Screens open as sheets built by factories registered per SheetType in process-wide statics, and
 * only one sheet is tracked at a time through m_sheet and m_sheetType. refresh() recomputes every
 * control from the undo stack, the view model, the delivered preload status and the log count, and
 * it is connected to each of their change signals. Factories and the account entry are read while
 * the bar is being built, so they must be registered before the bar is created.
 */
#include "editor/UIOperationSection.h"

#include "core/Logger.h"
#include "core/ConsoleLogStore.h"
#include "document/ProgramViewModel.h"
#include "editor/BarButton.h"
#include "ui/IconMap.h"
#include "ui/Palette.h"
#include "editor/StatusSubscription.h"
#include "editor/StatusView.h"

#include <QFrame>
#include <QHBoxLayout>
#include <QHash>
#include <QMenu>
#include <QPushButton>
#include <QStackedWidget>
#include <QTimer>
#include <QToolButton>
#include <QUndoStack>
#include <QVBoxLayout>

namespace quillmarsh {

namespace {

using SheetType = UIOperationSection::SheetType;

// One registry shared by every section, keyed by int(SheetType); a function-local static so it
// exists on first use.
QHash<int, UIOperationSection::SheetFactory>& sheetFactories() {
    static QHash<int, UIOperationSection::SheetFactory> factories;
    return factories;
}

// The menu's account item: `state` reports the sign-in state each time the menu opens, and
// `signOut` runs when the item is chosen.
struct AccountEntry {
    std::function<UIOperationSection::AccountState()> state;
    std::function<void()> signOut;
};

AccountEntry& accountEntry() {
    static AccountEntry entry;
    return entry;
}

// Called once per section, with the section as parent, to build the gauge shown in the button row.
std::function<QWidget*(QWidget*)>& gaugeFactory() {
    static std::function<QWidget*(QWidget*)> factory;
    return factory;
}

// Only these four cases count as busy; any other case leaves the search and the run button usable.
bool isBusy(const StatusState& status) {
    using C = StatusState::Case;
    return status.state == C::downloading || status.state == C::processing || status.state == C::uncompressing ||
           status.state == C::loading;
}

} // namespace

// An empty factory removes the type, so hasSheetFactory is true only for types that can actually
// build a sheet.
void UIOperationSection::setSheetFactory(SheetType type, SheetFactory factory) {
    if (factory)
        sheetFactories().insert(int(type), std::move(factory));
    else
        sheetFactories().remove(int(type));
}

bool UIOperationSection::hasSheetFactory(SheetType type) {
    return sheetFactories().contains(int(type));
}

// Replaces both callbacks together; a section whose menu was built without a state callback never
// gains the account item.
void UIOperationSection::setAccountEntry(std::function<AccountState()> state, std::function<void()> signOut) {
    accountEntry() = {std::move(state), std::move(signOut)};
}

// Only the constructor reads this, so sections that already exist keep the gauge they were built
// with.
void UIOperationSection::setMemoryGaugeFactory(std::function<QWidget*(QWidget*)> factory) {
    gaugeFactory() = std::move(factory);
}

// viewModel is dereferenced here for its processing info, so it must not be null; undoManager may
// be null and every use checks for it.
UIOperationSection::UIOperationSection(ProgramViewModel* viewModel, QUndoStack* undoManager, QWidget* parent)
    : QWidget(parent), m_viewModel(viewModel), m_undoManager(undoManager), m_head(new QStackedWidget(this)),
      m_status(new StatusView(*viewModel->processingInfo(), this)),
      m_undo(new BarButton(QStringLiteral("arrow.uturn.backward.circle.fill"), tr("Undo"), this)),
      m_redo(new BarButton(QStringLiteral("arrow.uturn.forward.circle.fill"), tr("Redo"), this)),
      m_run(new BarButton(QStringLiteral("play.circle.fill"), tr("Run"), this)),
      m_chat(new BarButton(QStringLiteral("message.fill"), tr("Chat"), this)),
      m_console(new BarButton(QStringLiteral("terminal.fill"), tr("Log Console"), this)),
      m_menuButton(new QToolButton(this)), m_menu(new QMenu(this)) {
    setAutoFillBackground(true);
    QPalette bg = palette();
    // Fills the whole bar with the front block background so the dividers and rows sit on one
    // colour.
    bg.setColor(QPalette::Window, Palette::color("UIBlockBackgroundInFront"));
    setPalette(bg);

    // Head row: the operation search, or the preload status while models are prepared.
    auto* searchButton = new QPushButton(IconMap::icon(QStringLiteral("magnifyingglass"), Palette::color("gray")),
                                         tr("Search Operations"), this);
    searchButton->setCursor(Qt::PointingHandCursor);
    QColor fill = Palette::color("gray");
    fill.setAlphaF(0.3);
    // The fill is gray at 30% alpha, written as rgba with alphaF, for example alpha 0.3 becomes
    // "…,0.3)".
    searchButton->setStyleSheet(QStringLiteral("QPushButton { text-align: left; padding: 5px; border: none; border-radius: 5px;"
                                               " color: %1; background: rgba(%2,%3,%4,%5); }")
                                    .arg(Palette::color("gray").name())
                                    .arg(fill.red())
                                    .arg(fill.green())
                                    .arg(fill.blue())
                                    .arg(fill.alphaF()));
    connect(searchButton, &QPushButton::clicked, this, [this] { setSheetType(SheetType::operation); });
    m_search = new QWidget(this);
    auto* searchRow = new QHBoxLayout(m_search);
    searchRow->setContentsMargins(10, 0, 10, 0);
    searchRow->addWidget(searchButton);
    auto* statusBox = new QWidget(this);
    auto* statusRow = new QHBoxLayout(statusBox);
    statusRow->setContentsMargins(10, 10, 10, 10);
    statusRow->addWidget(m_status);
    m_head->addWidget(m_search);
    m_head->addWidget(statusBox);
    // A fixed height keeps the bar from jumping when the head switches between the search and the
    // status page.
    m_head->setFixedHeight(50);

    // Button row: seven columns of equal width (absent screens leave theirs out).
    auto* buttons = new QWidget(this);
    auto* row = new QHBoxLayout(buttons);
    row->setContentsMargins(8, 6, 8, 6);
    row->setSpacing(8);
    m_menuButton->setIcon(IconMap::icon(QStringLiteral("ellipsis.circle.fill"), Palette::color("blue")));
    m_menuButton->setIconSize(QSize(28, 28));
    m_menuButton->setAutoRaise(true);
    // InstantPopup opens the menu on any click; the stylesheet below hides the drop-down arrow.
    m_menuButton->setPopupMode(QToolButton::InstantPopup);
    m_menuButton->setMenu(m_menu);
    m_menuButton->setToolTip(tr("More"));
    m_menuButton->setCursor(Qt::PointingHandCursor);
    m_menuButton->setStyleSheet(QStringLiteral("QToolButton::menu-indicator { image: none; width: 0px; }"));
    // The gauge is built only when a factory is registered; the loop below skips a null control,
    // so without one the row has one column fewer.
    if (gaugeFactory()) {
        m_gauge = gaugeFactory()(this);
        m_gauge->setFixedSize(32, 32);
    }
    // Each control sits centred in its own column with stretch 1, so the visible columns share the
    // width equally; the chat and console columns are shown or hidden only here, from the
    // factories registered at this moment.
    for (QWidget* control : QList<QWidget*>{m_undo, m_redo, m_run, m_chat, m_console, m_gauge, m_menuButton}) {
        if (!control)
            continue;
        auto* column = new QWidget(buttons);
        auto* centre = new QVBoxLayout(column);
        centre->setContentsMargins(0, 0, 0, 0);
        centre->addWidget(control, 0, Qt::AlignCenter);
        column->setMinimumWidth(0);
        row->addWidget(column, 1);
        if (control == m_chat)
            column->setVisible(hasSheetFactory(SheetType::chat));
        if (control == m_console)
            column->setVisible(hasSheetFactory(SheetType::logger));
    }

    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(0);
    column->addWidget(Palette::divider(this));
    column->addWidget(m_head);
    column->addWidget(Palette::divider(this));
    column->addWidget(buttons);

    // Checking canUndo as well keeps a click that arrives before the button is disabled from doing
    // anything.
    connect(m_undo, &QAbstractButton::clicked, this, [this] {
        if (m_undoManager && m_undoManager->canUndo())
            m_undoManager->undo();
    });
    connect(m_redo, &QAbstractButton::clicked, this, [this] {
        if (m_undoManager && m_undoManager->canRedo())
            m_undoManager->redo();
    });
    // While downloads are running the same button cancels them instead of starting or stopping the
    // program, matching the symbol refresh() gives it.
    connect(m_run, &QAbstractButton::clicked, this, [this] {
        if (runButtonCancelsDownloads())
            m_viewModel->processingInfo()->cancelAllDownloads();
        else
            runOrStop();
    });
    connect(m_chat, &QAbstractButton::clicked, this, [this] { setSheetType(SheetType::chat); });
    connect(m_console, &QAbstractButton::clicked, this, [this] {
        setSheetType(SheetType::logger);
        // Clicking the console marks every log entry so far as viewed, which clears the dot on the
        // next refresh.
        m_loggerViewedCount = ConsoleLogStore::shared()->loggingCount();
        refresh();
    });
    // Without an undo stack the buttons stay disabled, since refresh() checks for it.
    if (m_undoManager) {
        connect(m_undoManager, &QUndoStack::canUndoChanged, this, &UIOperationSection::refresh);
        connect(m_undoManager, &QUndoStack::canRedoChanged, this, &UIOperationSection::refresh);
    }
    // Each of these view model changes can alter the undo, run or error state the bar shows.
    for (auto signal : {&ProgramViewModel::programChanged, &ProgramViewModel::staticAnalysisErrorChanged,
                        &ProgramViewModel::runtimeErrorChanged, &ProgramViewModel::forceUpdateCounterChanged})
        connect(m_viewModel, signal, this, &UIOperationSection::refresh);
    connect(ConsoleLogStore::shared(), &ConsoleLogStore::loggingCountChanged, this, &UIOperationSection::refresh);
    // The menu must be built before the first refresh so the menu button's visibility is already
    // settled.
    buildMenu();
    refresh();
}

UIOperationSection::~UIOperationSection() = default;

void UIOperationSection::buildMenu() {
    struct Entry {
        QString text;
        QString symbol;
        SheetType type;
    };
    const QList<Entry> entries{{tr("Help & Feedback"), "questionmark.circle", SheetType::help},
                               {tr("Explore"), "icloud.and.arrow.down", SheetType::store},
                               {tr("Publish & Share"), "icloud.and.arrow.up", SheetType::publishing},
                               {tr("Configuration"), "gear.circle", SheetType::config}};
    // Entries whose screen has no factory are left out, so the menu may end up empty.
    for (const Entry& e : entries) {
        if (!hasSheetFactory(e.type))
            continue;
        // A single "&" would mark a shortcut letter instead of showing.
        QString label = e.text;
        label.replace(QLatin1Char('&'), QStringLiteral("&&"));
        QAction* action = m_menu->addAction(IconMap::icon(e.symbol, palette().color(QPalette::WindowText)), label);
        // The type is copied into a local so each action's lambda captures its own value.
        const SheetType type = e.type;
        connect(action, &QAction::triggered, this, [this, type] { openFromMenu(type); });
    }
    // The account item is added only when a state callback exists, and it is refreshed each time
    // the menu is about to show so it reflects the current state.
    if (accountEntry().state) {
        m_accountAction = m_menu->addAction(
            IconMap::icon(QStringLiteral("person.crop.circle"), palette().color(QPalette::WindowText)), tr("Sign Out"));
        connect(m_accountAction, &QAction::triggered, this, [] {
            if (accountEntry().signOut)
                accountEntry().signOut();
        });
        connect(m_menu, &QMenu::aboutToShow, this, &UIOperationSection::refreshAccountEntry);
        refreshAccountEntry();
    }
    // With no screens and no account item the menu button is hidden rather than opening an empty
    // menu.
    m_menuButton->setVisible(!m_menu->isEmpty());
}

void UIOperationSection::refreshAccountEntry() {
    if (!m_accountAction || !accountEntry().state)
        return;
    // signedOut hides the item, loading shows a disabled "..." item, and signedIn shows an enabled
    // "Sign Out".
    const AccountState state = accountEntry().state();
    m_accountAction->setVisible(state != AccountState::signedOut);
    m_accountAction->setEnabled(state == AccountState::signedIn);
    m_accountAction->setText(state == AccountState::loading ? QStringLiteral("...") : tr("Sign Out"));
}

void UIOperationSection::openFromMenu(SheetType type) {
    // Posted: the menu closes before the screen comes up.
    QTimer::singleShot(0, this, [this, type] { setSheetType(type); });
}

// Asking for the type already shown does nothing; any other request closes the current sheet
// first, and nullopt only closes it.
void UIOperationSection::setSheetType(std::optional<SheetType> type) {
    if (type == m_sheetType)
        return;
    if (m_sheet) {
        QDialog* old = m_sheet;
        // m_sheet is cleared before close() so the old sheet's finished handler sees it is no
        // longer current and leaves the new state alone.
        m_sheet = nullptr;
        old->close();
    }
    m_sheetType = std::nullopt;
    if (!type)
        return;
    const auto it = sheetFactories().constFind(int(*type));
    // With no factory, or a factory that returns null, the bar is left with no sheet and no type.
    if (it == sheetFactories().constEnd())
        return;
    // The sheet receives the window as parent, the model, the undo stack and a callback that adds
    // an operation through this section.
    SheetContext context{window(), m_viewModel, m_undoManager,
                         [this](const Expression& e) { addOperation(e); }};
    QDialog* sheet = (*it)(context);
    if (!sheet)
        return;
    m_sheetType = type;
    m_sheet = sheet;
    connect(sheet, &QDialog::finished, this, [this, sheet] {
        // Only the sheet still current resets the state, so a sheet closed by a switch to another
        // type does not clear the new one.
        if (m_sheet == sheet) {
            m_sheet = nullptr;
            m_sheetType = std::nullopt;
            refresh();
        }
    });
}

// Counts as running while the model runs, or while the evaluator still holds a tree path and there
// is no runtime error.
bool UIOperationSection::isRunning() const {
    if (m_viewModel->isRunning())
        return true;
    return !m_viewModel->runtimeError() && !m_viewModel->evaluator()->treePath().isEmpty();
}

bool UIOperationSection::runButtonCancelsDownloads() const {
    // Only the downloading case turns the run button into a cancel button; processing,
    // uncompressing and loading do not.
    return m_preloadStatus.state == StatusState::Case::downloading;
}

void UIOperationSection::runOrStop() {
    if (!isRunning()) {
        // The run callback can arrive after the section or the model is gone, so both are held as
        // QPointer and checked before use.
        QPointer<UIOperationSection> self(this);
        QPointer<ProgramViewModel> model(m_viewModel);
        m_viewModel->run([self, model](std::exception_ptr error) {
            if (error) {
                // A failed run is logged with showInConsole set, so it appears in the log console
                // and may raise its dot.
                programLogger().error(QStringLiteral("catch error when running, ") +
                                          toEvaluationError(error).fullDescription(),
                                      {{QStringLiteral("showInConsole"), QStringLiteral("true")}});
            } else if (model) {
                // The update is posted with the model as context, so it is dropped if the model is
                // destroyed first.
                QTimer::singleShot(0, model, [model] { model->forceUpdate(); });
            }
            if (self)
                self->refresh();
        });
    } else {
        // The run stops at its next check; the button shows "stop" until it has.
        m_viewModel->reset();
        QPointer<ProgramViewModel> model(m_viewModel);
        // As above, the posted update does not run if the model is gone by then.
        QTimer::singleShot(0, m_viewModel, [model] { model->forceUpdate(); });
    }
    refresh();
}

void UIOperationSection::addOperation(const Expression& expression) {
    // The picker stays open: its editor's "Add" adds again on each press, and
    // the picker closes itself after a quick add.
    m_viewModel->addExpression(expression, QStringLiteral("addExpresion"), m_undoManager);
}

// Subscribes on every show; subscribePreloadStatus replaces any earlier subscription instead of
// adding another.
void UIOperationSection::showEvent(QShowEvent* event) {
    QWidget::showEvent(event);
    subscribePreloadStatus();
}

void UIOperationSection::subscribePreloadStatus() {
    // Assigning the new subscription destroys the previous one, so only one callback updates
    // m_preloadStatus.
    m_stateSubscriber = std::make_unique<StatusSubscription>(m_viewModel->processingInfo()->preloadState(),
                                                             [this](const StatusState& s) {
                                                                 m_preloadStatus = s;
                                                                 refresh();
                                                             });
}

void UIOperationSection::refresh() {
    // Everything the bar shows follows the status as delivered to it, so the
    // button's symbol and whether it is enabled never come from two states.
    const bool busy = isBusy(m_preloadStatus);
    const bool searchable = hasSheetFactory(SheetType::operation);
    // Page 1 (the status) shows while busy or when no operation search screen is registered;
    // otherwise page 0, the search.
    m_head->setCurrentIndex(busy || !searchable ? 1 : 0);

    m_undo->setEnabled(m_undoManager && m_undoManager->canUndo());
    m_redo->setEnabled(m_undoManager && m_undoManager->canRedo());
    // The tooltip names the command to be undone or redone, for example "Undo Add"; without one it
    // is just "Undo" or "Redo".
    m_undo->setToolTip(m_undoManager && m_undoManager->canUndo() ? tr("Undo %1").arg(m_undoManager->undoText()) : tr("Undo"));
    m_redo->setToolTip(m_undoManager && m_undoManager->canRedo() ? tr("Redo %1").arg(m_undoManager->redoText()) : tr("Redo"));

    using C = StatusState::Case;
    // While downloading the button stays enabled as a cancel button even though the status counts
    // as busy.
    if (runButtonCancelsDownloads()) {
        m_run->setSymbol(QStringLiteral("stop.circle.fill"));
        m_run->setToolTip(tr("Cancel Downloads"));
        m_run->setEnabled(true);
    } else {
        // Preparing takes priority over running: in the loading case the button shows the
        // ellipsis, "Preparing Models", and is disabled because loading is busy.
        const bool preparing = m_preloadStatus.state == C::processing || m_preloadStatus.state == C::uncompressing ||
                               m_preloadStatus.state == C::loading;
        const bool running = isRunning();
        m_run->setSymbol(preparing ? QStringLiteral("ellipsis.circle.fill")
                                   : running ? QStringLiteral("stop.circle.fill") : QStringLiteral("play.circle.fill"));
        m_run->setToolTip(preparing ? tr("Preparing Models") : running ? tr("Stop") : tr("Run"));
        // A static analysis error also disables the button, whether it would run or stop.
        m_run->setEnabled(!m_viewModel->staticAnalysisError() && !busy);
    }
    // The dot shows while the store has logged more entries than were counted when the console was
    // last opened.
    m_console->setShowsDot(m_loggerViewedCount < ConsoleLogStore::shared()->loggingCount());
}

} // namespace quillmarsh
