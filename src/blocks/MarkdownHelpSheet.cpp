/*
 * Shows Markdown help in a window-modal dialog: a close button at the top right above a frameless,
 * stretching Markdown view.
 */
#include "blocks/MarkdownHelpSheet.h"

#include "ui/SymbolButton.h"
#include "ui/MarkdownView.h"

#include <QHBoxLayout>
#include <QVBoxLayout>

namespace quillmarsh {

MarkdownHelpSheet::MarkdownHelpSheet(const QString& markdown, QWidget* parent) : QDialog(parent) {
    setWindowModality(Qt::WindowModal);
    // The sheet frees itself when closed, so callers need not keep a pointer to delete it.
    setAttribute(Qt::WA_DeleteOnClose);
    resize(480, 420);
    auto* layout = new QVBoxLayout(this);
    auto* bar = new QHBoxLayout;
    bar->addStretch(1);
    auto* close = new SymbolButton(QStringLiteral("xmark"), 22, this);
    bar->addWidget(close);
    layout->addLayout(bar);
    auto* text = new MarkdownView(this);
    text->setFrameShape(QFrame::NoFrame);
    text->setMarkdownText(markdown);
    layout->addWidget(text, 1);
    connect(close, &QToolButton::clicked, this, &QDialog::close);
}

} // namespace quillmarsh
