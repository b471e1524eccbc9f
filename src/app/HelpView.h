#pragma once

#include <QUrl>
#include <QWidget>

namespace quillmarsh {

class SheetDialog;

// "Support": mail links for help and feedback, the documentation link and the
// application version.
class HelpView : public QWidget {
    Q_OBJECT
public:
    explicit HelpView(QWidget* parent = nullptr);

    static QUrl helpLink();
    static QUrl feedbackLink();
    static QUrl documentationLink();
    // "QuillMarsh Version: " and the version (or the warning sign).
    static QString versionText();

    static SheetDialog* present(QWidget* parent);

signals:
    // A link handed to the system to open.
    void linkOpened(const QUrl& url);
};

} // namespace quillmarsh
