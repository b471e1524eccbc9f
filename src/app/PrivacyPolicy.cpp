/*
 * A Markdown view filled at construction with the privacy policy text from the application's
 * resources.
 */
#include "app/PrivacyPolicy.h"

namespace quillmarsh {

PrivacyPolicy::PrivacyPolicy(QWidget* parent) : MarkdownView(parent) {
    setMarkdownText(resourceText(QStringLiteral(":/texts/PrivacyPolicy.md")));
}

QString PrivacyPolicy::title() {
    return tr("Privacy Policy");
}

} // namespace quillmarsh
