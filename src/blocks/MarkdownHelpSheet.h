#pragma once

#include <QDialog>

namespace quillmarsh {

// A window-modal sheet that shows a fixed Markdown help text, closed by its
// "xmark" button.
class MarkdownHelpSheet : public QDialog {
    Q_OBJECT
public:
    MarkdownHelpSheet(const QString& markdown, QWidget* parent);
};

} // namespace quillmarsh
