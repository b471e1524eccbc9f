/*
 * A Markdown view filled at construction with the user agreement text from the application's
 * resources.
 */
#include "app/UserAggrement.h"

namespace quillmarsh {

UserAggrement::UserAggrement(QWidget* parent) : MarkdownView(parent) {
    setMarkdownText(resourceText(QStringLiteral(":/texts/UserAgreement.md")));
}

QString UserAggrement::title() {
    return tr("User Agreement");
}

} // namespace quillmarsh
