// Descriptions from the store: Markdown to HTML, and the HTML into the text
// document the view shows.
#include "ui/MarkdownView.h"

#include <QGuiApplication>
#include <QTextDocument>

using namespace quillmarsh;

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv) {
    qputenv("QT_QPA_PLATFORM", "offscreen");
    static QGuiApplication app(*argc, *argv);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const QString markdown = QString::fromUtf8(reinterpret_cast<const char*>(data), qsizetype(size));
    QTextDocument document;
    document.setHtml(MarkdownView::toHtml(markdown));
    return 0;
}
