#pragma once

#include "ui/MarkdownView.h"

namespace quillmarsh {

// The user agreement, a fixed Markdown text ("User Agreement").
class UserAggrement : public MarkdownView {
    Q_OBJECT
public:
    explicit UserAggrement(QWidget* parent = nullptr);
    static QString title();
};

} // namespace quillmarsh
