#pragma once

#include "core/Logger.h"

#include <QObject>
#include <QPointer>
#include <QSet>
#include <QStringList>
#include <memory>

namespace quillmarsh {

class DocumentWindow;

// The application: installs the log handler before anything logs, announces
// itself on standard output, installs the runtimes and the screens of the
// program editor's bar, and opens one window per snippet document.
class QuillMarshApp : public QObject {
    Q_OBJECT
public:
    // The start-up sequence. Call after the QApplication exists.
    QuillMarshApp();
    ~QuillMarshApp() override;

    // The handler of every logger: a SystemLogHandler for the label.
    static std::unique_ptr<LogHandler> makeLogHandler(const QString& label);
    // Name, version and look of the application; before any window.
    static void configureApplication();
    // The script and vision runtimes and the bar's screens.
    static void installServices();

    // Opens the files (a new untitled document when there are none).
    void start(const QStringList& files);
    DocumentWindow* newDocument();
    // The window of the file (an open one is raised); nullptr when it cannot be read.
    DocumentWindow* openDocument(const QString& path);
    void openWithDialog();
    // Closes every window in the order they were opened (each may refuse); quits when all are closed.
    void quit();

    // The open document windows, in the order they were opened.
    QList<DocumentWindow*> windows() const;
    // The snippet ids of the open documents.
    QSet<QString> namespacesInUse() const;

private:
    DocumentWindow* show(DocumentWindow* window);

    // The document windows in the order they were opened.
    QList<QPointer<DocumentWindow>> m_opened;
};

} // namespace quillmarsh
