#pragma once

#include <QByteArray>
#include <QString>

namespace quillmarsh {

struct StoredProgram;

// The small read-only page behind a share link. Every text from the store is
// HTML-escaped.
class SnippetPage {
public:
    SnippetPage() = delete;

    static QByteArray render(const StoredProgram& program, const QString& authorName);
    static QByteArray notFound();
    static QString escaped(const QString& text);
};

} // namespace quillmarsh
