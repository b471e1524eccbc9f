#pragma once

#include <QTextBrowser>
#include <QUrl>

namespace quillmarsh {

// Read-only rendering of Markdown text. Raw HTML in the text is dropped, nothing
// is loaded from outside the application, and a link opens only when it is an
// http, https or mailto link.
class MarkdownView : public QTextBrowser {
    Q_OBJECT
public:
    explicit MarkdownView(QWidget* parent = nullptr);

    void setMarkdownText(const QString& markdown);
    const QString& markdownText() const { return m_markdown; }

    // CommonMark to HTML, never with raw HTML.
    static QString toHtml(const QString& markdown);
    static bool isOpenable(const QUrl& url);
    // The UTF-8 text of a resource file (":/..."); empty when missing.
    static QString resourceText(const QString& path);

    // Nothing is loaded: no images or style sheets from files or the network.
    QVariant loadResource(int type, const QUrl& name) override;

signals:
    // A link that was handed to the system to open.
    void linkOpened(const QUrl& url);

private:
    QString m_markdown;
};

} // namespace quillmarsh
