/*
 * Checks that user text is shown literally, never interpreted as HTML, on every surface that shows
 * it. Such text includes titles, descriptions, file names and error messages. Each Surface builds
 * its widget or dialog around the hostile string and returns every label and tooltip text as a
 * person would read it. The parameterised test then requires that at least one text mentions
 * "bold" and that each such text still contains the literal "<b>". Message boxes are read by a
 * polling timer while the code that opened them waits in the box's modal loop.
 */
#include "app/DocumentWindow.h"
#include "app/QuillMarshApp.h"
#include "blocks/Card.h"
#include "core/EvaluationError.h"
#include "core/Logger.h"
#include "core/ProcessingInfo.h"
#include "core/StandardOutput.h"
#include "document/ProgramViewModel.h"
#include "editor/ProgramDescriptionView.h"
#include "editor/ProgramView.h"
#include "editor/StatusView.h"
#include "sheets/ActivityView.h"
#include "store/SnippetRecommendedCard.h"
#include "store/StoreWidgets.h"
#include "ui/FormSection.h"
#include "ui/NavigationBar.h"

#include <QApplication>
#include <QDialog>
#include <QFile>
#include <QLabel>
#include <QMessageBox>
#include <QPointer>
#include <QTemporaryDir>
#include <QTest>
#include <QTextDocument>
#include <QTimer>
#include <QUndoStack>
#include <functional>
#include <gtest/gtest.h>

using namespace quillmarsh;

namespace {

// Markup that a rich-text label or tooltip would turn into a broken picture and bold text.
const QString hostile = QStringLiteral("<img src=x onerror=alert(1)><b>bold & more");

// What a person reads: Qt renders a text as rich text when asked to, or when
// asked to guess and the text looks like markup.
QString rendered(const QString& text, bool rich) {
    if (!rich)
        return text;
    QTextDocument document;
    // The HTML parse drops the tags, so a rich rendering of the hostile string loses its literal
    // "<b>".
    document.setHtml(text);
    return document.toPlainText();
}

QString shown(const QLabel* label) {
    const Qt::TextFormat format = label->textFormat();
    // AutoText makes the label guess with Qt::mightBeRichText, so that guess is repeated here.
    return rendered(label->text(),
                    format == Qt::RichText || (format == Qt::AutoText && Qt::mightBeRichText(label->text())));
}

// Tooltips get no explicit format, so they are always rendered by the same guess.
QString shownToolTip(const QString& tip) { return rendered(tip, Qt::mightBeRichText(tip)); }

// Every label and tooltip of `root` and its children, as read.
QStringList shownTexts(const QWidget* root) {
    QStringList texts;
    // findChildren returns only descendants, so the root is added first to have its own label and
    // tooltip read.
    QList<const QWidget*> widgets{root};
    for (const QWidget* child : root->findChildren<QWidget*>())
        widgets << child;
    for (const QWidget* w : widgets) {
        if (const auto* label = qobject_cast<const QLabel*>(w))
            texts << shown(label);
        if (!w->toolTip().isEmpty())
            texts << shownToolTip(w->toolTip());
    }
    return texts;
}

// The texts of the next message box that comes up, which is then closed.
QStringList textsOfNextMessageBox(const std::function<void()>& bringUp) {
    QStringList texts;
    QTimer poll;
    // bringUp runs the box's modal event loop, during which this timer fires, reads the box and
    // rejects it. Rejecting ends the modal loop and lets bringUp return.
    QObject::connect(&poll, &QTimer::timeout, [&] {
        if (auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget())) {
            texts = shownTexts(box);
            box->reject();
        }
    });
    poll.start(10);
    bringUp();
    // The texts stay empty if no message box became the active modal widget.
    return texts;
}

struct Surface {
    const char* name;
    // Shows `text` where the surface shows a title, description, name or message; returns what is read.
    std::function<QStringList(const QString& text)> show;
};

// Makes gtest print the surface's name instead of its raw bytes in failure messages.
void PrintTo(const Surface& s, std::ostream* os) { *os << s.name; }

class PlainTextSurface : public testing::TestWithParam<Surface> {};

std::unique_ptr<ProgramViewModel> documentTitled(const QString& title, const QString& description = QString()) {
    auto document = ProgramViewModel::newDocument();
    document->updateTitle(title, QStringLiteral("updateTitle"));
    // A description is applied only when one is given, so the default leaves the document's own
    // description.
    if (!description.isEmpty())
        document->updateDescription(description, QStringLiteral("updateDescription"));
    return document;
}

const Surface surfaces[] = {
    {"UnsavedChangesPrompt",
     [](const QString& text) {
         auto* window = new DocumentWindow(documentTitled(QStringLiteral("x")), QString());
         // Deletion stays in the test's hands, so the pointer remains valid after the close
         // attempt.
         window->setAttribute(Qt::WA_DeleteOnClose, false);
         window->show();
         // Changing the title through the window's undo stack marks the window modified, so
         // closing it brings up the unsaved-changes prompt.
         window->document()->updateTitle(text, QStringLiteral("updateTitle"), window->undoStack());
         const QStringList texts = textsOfNextMessageBox([&] { window->close(); });
         // The stack is marked clean before the explicit delete.
         window->undoStack()->setClean();
         delete window;
         return texts;
     }},
    {"SaveFailure",
     [](const QString& text) {
         DocumentWindow window(ProgramViewModel::newDocument(), QString());
         window.show();
         // The save fails because the parent directory does not exist. The failure box then refers
         // to a path that ends in the text.
         return textsOfNextMessageBox([&] { window.saveTo(QStringLiteral("/nonexistent/") + text); });
     }},
    {"OpenFailure",
     [](const QString& text) {
         // Standard output is silenced while the app exists. The inner block destroys the app and
         // temporary directory before the sink and logging system are restored.
         const StandardOutput::Sink previous = StandardOutput::setSink([](const QString&) {});
         QStringList texts;
         {
             QuillMarshApp app;
             QTemporaryDir dir;
             QFile file(dir.filePath(text));
             EXPECT_TRUE(file.open(QIODevice::WriteOnly));
             // The content is not a snippet, so opening the file fails with a message about the
             // named file.
             file.write("not a snippet");
             file.close();
             texts = textsOfNextMessageBox([&] { app.openDocument(file.fileName()); });
         }
         StandardOutput::setSink(previous);
         LoggingSystem::reset();
         return texts;
     }},
    {"SheetTitleCutShort",
     [](const QString& text) {
         NavigationBar bar;
         bar.addTrailingButton(QStringLiteral("Done"));
         bar.resize(160, 48);
         bar.show();
         // The doubled text cannot fit a 160-pixel bar that also has a trailing button, which
         // exercises the shortened title.
         bar.setTitle(text + text);
         return shownTexts(&bar);
     }},
    {"ListRowCutShort",
     [](const QString& text) {
         // Doubling the text in a 120-pixel row likewise forces the shortened form.
         FormRow row(QString(), text + text);
         row.resize(120, 40);
         row.show();
         return shownTexts(&row);
     }},
    {"SnippetDescriptionHeader",
     [](const QString& text) {
         DocumentWindow window(documentTitled(text, text + QStringLiteral("\nsecond line")), QString());
         window.show();
         return shownTexts(window.programView()->header());
     }},
    {"PreloadFailureStatus",
     [](const QString& text) {
         ProcessingInfo info;
         StatusView view(info);
         view.show();
         info.preloadState().send(StatusState::failed(EvaluationError::unknownError(text)));
         // The failed state reaches the view asynchronously, so the tooltip that carries the error
         // is awaited.
         EXPECT_TRUE(QTest::qWaitFor([&] { return !view.toolTip().isEmpty(); }));
         return shownTexts(&view);
     }},
    {"SettingsCard",
     [](const QString& text) {
         Card card(QStringLiteral("doc"), text, text, nullptr, nullptr);
         return shownTexts(&card);
     }},
    {"StoreCardCutShort",
     [](const QString& text) {
         SnippetRecommendedCard card(QString(), QStringLiteral("doc"), text + text, text + text, QStringLiteral("key"));
         card.resize(300, 320);
         card.show();
         // The card's texts are awaited until one mentions "bold", because it fills in after being
         // shown.
         EXPECT_TRUE(QTest::qWaitFor([&] { return !shownTexts(&card).filter(QStringLiteral("bold")).isEmpty(); }));
         return shownTexts(&card);
     }},
    {"StoreAlert",
     [](const QString& text) {
         QWidget host;
         host.show();
         // The QPointer is passed on as the dialog's raw pointer both for reading its texts and
         // for deleting it.
         QPointer<QDialog> alert = StoreWidgets::openAlert(&host, text, [] {});
         const QStringList texts = shownTexts(alert);
         delete alert;
         return texts;
     }},
    {"ShareSheet",
     [](const QString& text) {
         QWidget host;
         host.show();
         ActivityView share({text}, &host);
         share.setPresented(true);
         // The assertion reports a missing dialog, and the fallback avoids reading through a null
         // pointer.
         EXPECT_TRUE(share.presentedDialog());
         return share.presentedDialog() ? shownTexts(share.presentedDialog()) : QStringList();
     }},
};

} // namespace

// A title, description, name or message reads as written wherever it is
// shown, never as markup.
TEST_P(PlainTextSurface, ShowsTheTextAsWritten) {
    const QStringList texts = GetParam().show(hostile);
    // A surface that shows no trace of the text would pass the loop below vacuously, so this check
    // comes first.
    ASSERT_FALSE(texts.filter(QStringLiteral("bold")).isEmpty()) << "the surface shows the text";
    for (const QString& text : texts) {
        if (text.contains(QStringLiteral("bold"))) {
            // Keeping the literal tag proves the text was read as plain text, since a rich
            // rendering drops it.
            EXPECT_TRUE(text.contains(QStringLiteral("<b>bold"))) << qPrintable(text);
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Surfaces, PlainTextSurface, testing::ValuesIn(surfaces),
                         [](const testing::TestParamInfo<Surface>& info) { return std::string(info.param.name); });
