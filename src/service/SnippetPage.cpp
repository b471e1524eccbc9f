/*
 * Builds the static HTML pages behind a share link. render() escapes every stored text and fills a
 * heading, description, byline and download link into the shared template. notFound() uses the
 * same template with fixed text.
 */
#include "service/SnippetPage.h"

#include "service/StoreRepository.h"

#include <QDateTime>

namespace quillmarsh {

namespace {

QByteArray page(const QString& title, const QString& body)
{
    // Both arguments are substituted in one pass, so a "%2" inside an escaped title is not
    // replaced again.
    return QStringLiteral(
               "<!DOCTYPE html>\n<html lang=\"en\"><head><meta charset=\"utf-8\">"
               "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">"
               "<title>%1</title><style>"
               "body{font-family:sans-serif;max-width:40em;margin:3em auto;padding:0 1em;color:#222}"
               ".description{white-space:pre-wrap}.meta{color:#666}"
               "a.download{display:inline-block;padding:.5em 1em;background:#2a6df4;color:#fff;"
               "border-radius:.4em;text-decoration:none}"
               "</style></head><body><main>%2</main></body></html>\n")
        .arg(title, body)
        .toUtf8();
}

} // namespace

QString SnippetPage::escaped(const QString& text)
{
    // toHtmlEscaped() leaves apostrophes alone, so they are replaced here.
    QString out = text.toHtmlEscaped();
    out.replace(QLatin1Char('\''), QLatin1String("&#39;"));
    return out;
}

QByteArray SnippetPage::render(const StoredProgram& program, const QString& authorName, const QString& publicUrl)
{
    // Formats in UTC, so the shown day does not depend on the server's time zone.
    const QString updated =
        QDateTime::fromMSecsSinceEpoch(program.updatedAt, Qt::UTC).toString(QStringLiteral("yyyy-MM-dd"));
    const QString title = escaped(program.title);
    // The escaped title serves as both the heading and the download file name.
    const QString body =
        QStringLiteral("<h1>%1</h1><p class=\"description\">%2</p>"
                       "<p class=\"meta\">by %3 &middot; updated %4</p>"
                       "<p><a class=\"download\" href=\"%5/files/%6\" download=\"%7.quillmarsh\">Download the snippet</a></p>")
            .arg(title, escaped(program.description), escaped(authorName), updated, escaped(publicUrl),
                 escaped(program.downloadKey), title);
    return page(title + QStringLiteral(" - QuillMarsh"), body);
}

QByteArray SnippetPage::notFound()
{
    return page(QStringLiteral("Snippet not found - QuillMarsh"),
                QStringLiteral("<h1>Snippet not found</h1><p>This snippet is not in the store.</p>"));
}

} // namespace quillmarsh
