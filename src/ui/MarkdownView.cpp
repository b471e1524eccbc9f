/*
 * Renders Markdown as HTML in a read-only text browser. setMarkdownText keeps the source and shows
 * cmark's HTML under a default style sheet tinted with the list background. The browser follows no
 * link itself; the anchorClicked handler opens only URLs isOpenable accepts and then emits
 * linkOpened.
 */
#include "ui/MarkdownView.h"

#include "ui/Palette.h"

#include <QDesktopServices>
#include <QFile>
#include <cstdlib>
#include <cmark.h>

namespace quillmarsh {

MarkdownView::MarkdownView(QWidget* parent) : QTextBrowser(parent) {
    // Both are off, so every click reaches the handler below instead of being followed by the
    // browser.
    setOpenLinks(false);
    setOpenExternalLinks(false);
    setFrameShape(QFrame::NoFrame);
    setVerticalScrollBarPolicy(Qt::ScrollBarAsNeeded);
    document()->setDocumentMargin(16);
    const QString code = Palette::color(QStringLiteral("ListBackground")).name();
    document()->setDefaultStyleSheet(QStringLiteral(
        "p { margin-top: 0px; margin-bottom: 10px; line-height: 130%; }"
        "h1 { font-size: 150%; margin-bottom: 8px; } h2 { font-size: 130%; margin-bottom: 6px; }"
        "h3 { font-size: 115%; } code { font-family: 'DejaVu Sans Mono', monospace; font-size: 94%; background-color: %1; }"
        "pre { background-color: %1; padding: 8px; font-size: 94%; }"
        "li { margin-bottom: 4px; } ul, ol { margin-left: 0px; -qt-list-indent: 1; }").arg(code));
    connect(this, &QTextBrowser::anchorClicked, this, [this](const QUrl& url) {
        if (!isOpenable(url))
            return;
        QDesktopServices::openUrl(url);
        emit linkOpened(url);
    });
}

void MarkdownView::setMarkdownText(const QString& markdown) {
    m_markdown = markdown;
    setHtml(toHtml(markdown));
}

QString MarkdownView::toHtml(const QString& markdown) {
    const QByteArray utf8 = markdown.toUtf8();
    // Without CMARK_OPT_UNSAFE cmark omits raw HTML and unsafe link schemes.
    char* html = cmark_markdown_to_html(utf8.constData(), size_t(utf8.size()), CMARK_OPT_DEFAULT | CMARK_OPT_SMART);
    const QString result = QString::fromUtf8(html);
    // cmark returns memory from the C allocator, so free releases it after the text is copied into
    // a QString.
    free(html);
    return result;
}

bool MarkdownView::isOpenable(const QUrl& url) {
    const QString scheme = url.scheme().toLower();
    // The scheme is lower-cased first, so "HTTPS:" passes too; any other scheme, or an invalid
    // URL, is refused.
    return url.isValid() && (scheme == QLatin1String("http") || scheme == QLatin1String("https") ||
                             scheme == QLatin1String("mailto"));
}

QString MarkdownView::resourceText(const QString& path) {
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? QString::fromUtf8(file.readAll()) : QString();
}

QVariant MarkdownView::loadResource(int, const QUrl&) {
    return {};
}

} // namespace quillmarsh
