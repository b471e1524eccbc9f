#pragma once

#include "ui/MarkdownView.h"

namespace quillmarsh {

// The privacy policy, a fixed Markdown text ("Privacy Policy").
class PrivacyPolicy : public MarkdownView {
    Q_OBJECT
public:
    explicit PrivacyPolicy(QWidget* parent = nullptr);
    static QString title();
};

} // namespace quillmarsh
