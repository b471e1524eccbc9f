/*
 * Starts the application and manages its document windows. The constructor sets up logging and
 * records the instance in a weak static pointer. The static steps configure the application and
 * register factories for the editor's bar, the store pages and the program view, with the optional
 * runtimes chosen at compile time. start, newDocument, openDocument and openWithDialog all end in
 * show, which wires the window's requests back to this object and cascades it. m_opened keeps the
 * opening order, which windows() sorts by and quit closes in.
 */
#include "app/QuillMarshApp.h"
#include "app/ApplicationStyle.h"
#include "app/WindowSizing.h"

#include "app/CacheManagerModel.h"
#include "app/ConfigFeatureList.h"
#include "app/DocumentWindow.h"
#include "app/HelpView.h"
#include "app/LoggerView.h"
#include "app/MemoryIndicator.h"
#include "core/CacheLeftovers.h"
#include "core/MemoryInfo.h"
#include "core/StandardOutput.h"
#include "core/SystemLogHandler.h"
#include "core/ConsoleLogStore.h"
#include "sheets/FunctionSheet.h"
#include "document/ProgramViewModel.h"
#include "ui/IconMap.h"
#include "editor/ProgramView.h"
#include "ui/Palette.h"
#include "ui/PlainText.h"
#include "ui/SheetDialog.h"
#include "editor/UIOperationSection.h"
#include "online/AuthenticationViewModel.h"
#include "online/SnippetCenterViewModel.h"
#include "store/EmptyBlockPlaceHolderView.h"
#include "store/PublishingView.h"
#include "store/SnippetStoreView.h"
#include "store/StoreWidgets.h"
#include "app/PrivacyPolicy.h"
#include "app/UserAggrement.h"

#include <QApplication>
#include <QFileDialog>
#include <QFileInfo>
#include <QPointer>
#include <QStandardPaths>
#include <QThreadPool>
#include <QTimer>

#include <algorithm>

#if defined(QUILLMARSH_HAVE_SCRIPT) && __has_include("script/JavascriptEvaluator.h")
#include "script/JavascriptEvaluator.h"
// Defined only when the feature flag is set and its header exists, so installServices skips a
// runtime whose header the build lacks.
#define QUILLMARSH_INSTALL_SCRIPT 1
#endif
#if defined(QUILLMARSH_HAVE_BLOCKS) && __has_include("blocks/BlockEditorView.h")
#include "blocks/BlockEditorView.h"
#define QUILLMARSH_INSTALL_BLOCKS 1
#endif
#if defined(QUILLMARSH_HAVE_LINK) && __has_include("link/CardForJavascript.h")
#include "link/CardForJavascript.h"
#define QUILLMARSH_INSTALL_LINK 1
#endif
#if defined(QUILLMARSH_HAVE_CHAT) && __has_include("chat/ChatView.h")
#include "chat/ChatView.h"
#define QUILLMARSH_INSTALL_CHAT 1
#endif
#ifdef QUILLMARSH_HAVE_VISION
#include "core/VisionRuntimeLoader.h"
#define QUILLMARSH_INSTALL_VISION 1
#endif

namespace quillmarsh {

namespace {
// Weak: the application object may be gone while a window still refers to it.
QPointer<QuillMarshApp>& current() {
    // The QPointer reads null once the application object is destroyed, which is what the config
    // sheet's lambda checks.
    static QPointer<QuillMarshApp> app;
    return app;
}
} // namespace

std::unique_ptr<LogHandler> QuillMarshApp::makeLogHandler(const QString& label) {
    return std::make_unique<SystemLogHandler>(label);
}

QuillMarshApp::QuillMarshApp() {
    // Bootstrapping comes first, so any logger made after it gets a SystemLogHandler through
    // makeLogHandler.
    LoggingSystem::bootstrap(&QuillMarshApp::makeLogHandler);
    StandardOutput::printLine(QStringLiteral("Logging system initialized"));
    StandardOutput::printLine(QStringLiteral("QuillMarshApp init"));
    // Recorded so that the cache manager built in installServices can ask this object which
    // namespaces are in use.
    current() = this;
}

QuillMarshApp::~QuillMarshApp() = default;

void QuillMarshApp::configureApplication() {
    QApplication::setApplicationName(QStringLiteral("QuillMarsh"));
    QApplication::setOrganizationName(QStringLiteral("QuillMarsh"));
    QApplication::setApplicationVersion(QStringLiteral(QUILLMARSH_VERSION));
    QApplication::setApplicationDisplayName(QStringLiteral("QuillMarsh"));
    QApplication::setDesktopFileName(QStringLiteral("org.quillmarsh.QuillMarsh"));
    // QApplication takes ownership of the style object.
    QApplication::setStyle(new ApplicationStyle);
    QApplication::setPalette(Palette::widgetPalette(Palette::scheme()));
    // The window manager's icon is drawn at four sizes; the first window
    // appears without waiting for them and takes the icon a turn later.
    QTimer::singleShot(0, qApp, [] {
        QApplication::setWindowIcon(IconMap::icon(QStringLiteral("brain.head.profile"), Palette::color("blue")));
    });
}

void QuillMarshApp::installServices() {
#ifdef QUILLMARSH_INSTALL_SCRIPT
    installJavascriptRuntime();
#endif
#ifdef QUILLMARSH_INSTALL_VISION
    VisionRuntime::setShared(std::make_shared<VisionRuntimeLoader>());
#endif
#ifdef QUILLMARSH_INSTALL_BLOCKS
    BlockEditorView::installFactories();
#endif
#ifdef QUILLMARSH_INSTALL_LINK
    CardForJavascript::registerWithBlockEditor();
#endif
#ifdef QUILLMARSH_INSTALL_CHAT
    ChatView::installFactories();
#endif
    using Sheet = UIOperationSection::SheetType;
    // These lambdas capture nothing and build each sheet from the context they are given, so
    // registering them needs no application instance.
    UIOperationSection::setSheetFactory(Sheet::logger, [](const UIOperationSection::SheetContext& c) -> QDialog* {
        return LoggerView::present(c.parent, ConsoleLogStore::shared());
    });
    UIOperationSection::setSheetFactory(Sheet::store, [](const UIOperationSection::SheetContext& c) -> QDialog* {
        return SnippetStoreView::present(c.parent);
    });
    UIOperationSection::setSheetFactory(Sheet::publishing, [](const UIOperationSection::SheetContext& c) -> QDialog* {
        return PublishingView::present(c.parent, c.viewModel, c.undoManager);
    });
    UIOperationSection::setAccountEntry(
        [] {
            const auto& account = AuthenticationViewModel::shared();
            using State = UIOperationSection::AccountState;
            // Loading wins over a session: while loading, the state is loading even if a session
            // exists.
            return account.isLoading() ? State::loading : account.session() ? State::signedIn : State::signedOut;
        },
        [] { AuthenticationViewModel::shared().signOut(); });
    StoreWidgets::setLegalPageFactory([](StoreWidgets::LegalPage page, QWidget* parent) -> QWidget* {
        // Any page other than the privacy policy gets the user agreement.
        if (page == StoreWidgets::LegalPage::privacyPolicy)
            return new PrivacyPolicy(parent);
        return new UserAggrement(parent);
    });
    // An empty snippet offers the store's recommendations as scaffolds.
    ProgramView::setEmptyPlaceholderFactory(
        [](QWidget* parent) -> QWidget* { return EmptyBlockPlaceHolderView::create(parent); });
    UIOperationSection::setSheetFactory(Sheet::help, [](const UIOperationSection::SheetContext& c) -> QDialog* {
        return HelpView::present(c.parent);
    });
    UIOperationSection::setSheetFactory(Sheet::config, [](const UIOperationSection::SheetContext& c) -> QDialog* {
        return ConfigFeatureList::present(c.parent, [] {
            return new CacheManagerModel([] {
                // Checked on each call: once the application object is gone, the set is empty. A
                // new CacheManagerModel is made each time the config sheet's factory runs.
                return current() ? current()->namespacesInUse() : QSet<QString>();
            });
        });
    });
    // A running block's request opens its sheet over the document window.
    ProgramView::setFunctionSheetFactory(
        [](QWidget* parent, ProgramViewModel* viewModel, ProgramViewModel::FunctionSheetType type) -> QDialog* {
            auto* sheet = new FunctionSheet(type, viewModel, parent);
            // The sheet is presented here, and the caller receives it already open.
            sheet->present();
            return sheet;
        });
    UIOperationSection::setMemoryGaugeFactory(
        [](QWidget* parent) -> QWidget* { return new MemoryIndicator(MemoryInfo::shared(), parent); });
}

void QuillMarshApp::start(const QStringList& files) {
    // What a preparation left when its process was killed, off the window's thread.
    QThreadPool::globalInstance()->start([] { CacheLeftovers::sweepCacheFolder(); });
    bool opened = false;
    for (const QString& file : files)
        opened = openDocument(file) || opened;
    if (!opened)
        newDocument();
}

DocumentWindow* QuillMarshApp::show(DocumentWindow* window) {
    connect(window, &DocumentWindow::newDocumentRequested, this, &QuillMarshApp::newDocument);
    connect(window, &DocumentWindow::openDocumentRequested, this, &QuillMarshApp::openWithDialog);
    connect(window, &DocumentWindow::quitRequested, this, &QuillMarshApp::quit);
    // Cascade new windows a little so that they do not hide each other: each
    // steps from the one opened last that is still open. The first one goes
    // where the window manager puts it.
    m_opened.removeAll(nullptr);
    // The entries are QPointers, so a destroyed window reads null. Removing those keeps last()
    // pointing at a window that still exists.
    if (!m_opened.isEmpty())
        WindowSizing::placeNewWindow(window, m_opened.last());
    m_opened.append(window);
    window->show();
    window->raise();
    // Raising and activating bring the new window to the front, even when another document window
    // asked for it.
    window->activateWindow();
    return window;
}

DocumentWindow* QuillMarshApp::newDocument() {
    // The empty path marks the document as untitled.
    return show(new DocumentWindow(ProgramViewModel::newDocument(), QString()));
}

DocumentWindow* QuillMarshApp::openDocument(const QString& path) {
    const QString absolute = QFileInfo(path).absoluteFilePath();
    for (DocumentWindow* w : windows()) {
        // Untitled windows never match. Comparing absolute paths lets "a" and "./a" find the same
        // window.
        if (QFileInfo(w->filePath()).absoluteFilePath() == absolute && !w->filePath().isEmpty()) {
            w->raise();
            w->activateWindow();
            return w;
        }
    }
    // ProgramViewModel::open may throw. The error is then shown with the file name, and nullptr
    // lets start count the file as not opened.
    try {
        return show(new DocumentWindow(ProgramViewModel::open(absolute), absolute));
    } catch (const std::exception& e) {
        PlainText::warning(nullptr, tr("Open Snippet"),
                           tr("“%1” could not be opened.\n\n%2").arg(QFileInfo(path).fileName(), QString::fromLocal8Bit(e.what())));
        return nullptr;
    }
}

void QuillMarshApp::openWithDialog() {
    // Cancelling returns an empty list, so nothing opens.
    const QStringList files = QFileDialog::getOpenFileNames(
        nullptr, tr("Open Snippet"), QStandardPaths::writableLocation(QStandardPaths::DocumentsLocation),
        tr("QuillMarsh Snippet (*.%1)").arg(QLatin1String(DocumentWindow::kFileSuffix)));
    for (const QString& file : files)
        openDocument(file);
}

void QuillMarshApp::quit() {
    // The first window that refuses to close ends the quit: later windows stay open and the event
    // loop keeps running.
    for (DocumentWindow* w : windows())
        if (!w->close())
            return;
    QApplication::quit();
}

QList<DocumentWindow*> QuillMarshApp::windows() const {
    QList<DocumentWindow*> list;
    for (QWidget* w : QApplication::topLevelWidgets())
        if (auto* doc = qobject_cast<DocumentWindow*>(w); doc && !doc->testAttribute(Qt::WA_WState_Hidden))
            list.append(doc);
    // In the order they were opened (the application's list of windows has none), so
    // that quitting asks about unsaved changes window by window in a fixed order.
    const auto rank = [this](DocumentWindow* w) {
        const qsizetype at = m_opened.indexOf(w);
        // A window missing from m_opened ranks after all recorded ones, and stable_sort keeps such
        // windows in their toolkit order. With m_opened [A, B] and toolkit order [B, X, A], the
        // result is [A, B, X].
        return at < 0 ? m_opened.size() : at;
    };
    std::stable_sort(list.begin(), list.end(), [&](DocumentWindow* a, DocumentWindow* b) { return rank(a) < rank(b); });
    return list;
}

QSet<QString> QuillMarshApp::namespacesInUse() const {
    QSet<QString> ids;
    for (QWidget* w : QApplication::topLevelWidgets())
        if (auto* doc = qobject_cast<DocumentWindow*>(w))
            ids.insert(doc->document()->program().id);
    return ids;
}

} // namespace quillmarsh
