/*
 * Checks the Markdown view's conversion to HTML and its link handling, the fixed-pitch shaded
 * styling of inline code, and the editor that switches between a rendered preview and a raw text
 * editor while passing each edit out through textChanged.
 */
#include "editor/MarkdownEditor.h"
#include "ui/MarkdownView.h"

#include <QFontInfo>
#include <QPlainTextEdit>
#include <QTextCursor>
#include <QTextDocument>
#include <QPushButton>
#include <QSignalSpy>
#include <QTest>
#include <gtest/gtest.h>

using namespace quillmarsh;

TEST(MarkdownViewTest, RawHtmlAndUnsafeLinksAreDropped) {
    // One input holds a heading, a script tag, inline HTML and a javascript link; only the heading
    // comes through as markup.
    const QString html = MarkdownView::toHtml("# Title\n\n<script>alert(1)</script>\n\n<b>bold</b> [x](javascript:alert(1))");
    EXPECT_TRUE(html.contains("<h1>Title</h1>"));
    EXPECT_FALSE(html.contains("<script>"));
    EXPECT_FALSE(html.contains("<b>"));
    EXPECT_FALSE(html.contains("javascript:"));
}

TEST(MarkdownViewTest, OnlyWebAndMailLinksOpen) {
    struct Case {
        const char* url;
        bool openable;
    } cases[] = {{"https://example.org/", true}, {"http://example.org", true}, {"mailto:a@example.org", true},
                 {"file:///etc/passwd", false}, {"javascript:alert(1)", false}, {"qrc:/texts/x.md", false},
                 {"", false}};
    // Only the http, https and mailto schemes open; local files, script links, Qt resources and an
    // empty URL do not.
    for (const Case& c : cases)
        EXPECT_EQ(MarkdownView::isOpenable(QUrl(c.url)), c.openable) << c.url;
}

TEST(MarkdownViewTest, ClickingALocalLinkOpensNothing) {
    MarkdownView view;
    QSignalSpy opened(&view, &MarkdownView::linkOpened);
    // The click is emitted by hand: a file link must not reach linkOpened, and loading a local
    // file as an image must give a null resource.
    emit view.anchorClicked(QUrl("file:///etc/passwd"));
    EXPECT_EQ(opened.count(), 0);
    EXPECT_TRUE(view.loadResource(QTextDocument::ImageResource, QUrl("file:///etc/hosts")).isNull());
}

TEST(MarkdownViewTest, InlineCodeIsSetInAFixedPitchFontOnAShadedBackground) {
    MarkdownView view;
    view.setMarkdownText("Call `getLocalStorage(key)` to read.");
    const QTextDocument* document = view.document();
    // The cursor returned by find selects the match, and charFormat reads the character just
    // before its position, the last one of the match.
    const auto formatAt = [&](const QString& text) {
        QTextCursor cursor(document->find(text));
        EXPECT_FALSE(cursor.isNull()) << text.toStdString();
        return cursor.charFormat();
    };
    const QTextCharFormat code = formatAt("getLocalStorage");
    const QTextCharFormat plain = formatAt("Call");
    EXPECT_TRUE(QFontInfo(code.font()).fixedPitch()) << code.font().family().toStdString();
    EXPECT_FALSE(QFontInfo(plain.font()).fixedPitch());
    EXPECT_NE(code.background().style(), Qt::NoBrush);
    EXPECT_EQ(plain.background().style(), Qt::NoBrush);
}

TEST(MarkdownEditorTest, OpensInPreviewAndEditsReachTheOwnerAtOnce) {
    MarkdownEditor editor("**hello**", MarkdownEditor::EditorMode::preview);
    QSignalSpy changed(&editor, &MarkdownEditor::textChanged);
    editor.show();
    EXPECT_EQ(editor.preview()->toPlainText().trimmed(), "hello"); // rendered, not raw

    // The mode buttons are found by their object names, edit and preview.
    QTest::mouseClick(editor.findChild<QPushButton*>("edit"), Qt::LeftButton);
    EXPECT_EQ(editor.editorMode(), MarkdownEditor::EditorMode::edit);
    editor.textEditor()->moveCursor(QTextCursor::End);
    QTest::keyClicks(editor.textEditor(), " *world*");
    ASSERT_FALSE(changed.isEmpty());
    // The last textChanged carries the whole raw Markdown, so the owner has the edit before the
    // mode is switched back.
    EXPECT_EQ(changed.last().first().toString(), "**hello** *world*");

    QTest::mouseClick(editor.findChild<QPushButton*>("preview"), Qt::LeftButton);
    EXPECT_EQ(editor.preview()->toPlainText().trimmed(), "hello world");
}
