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

    // `publicUrl` is the store's address, base of the download link.
    static QByteArray render(const StoredProgram& program, const QString& authorName, const QString& publicUrl);
    static QByteArray notFound();
    static QString escaped(const QString& text);
};

} // namespace quillmarsh
