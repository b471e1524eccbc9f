/*
 * Builds a settings card of one line edit and a help button, hands them to Card::fill as the
 * header accessory and the body, and connects the button to a markdown help sheet. The field
 * starts with the given text and reports every user edit through the callback.
 */
#include "blocks/TextSettingCard.h"

#include "blocks/Card.h"
#include "blocks/MarkdownHelpSheet.h"
#include "ui/SymbolButton.h"

#include <QHBoxLayout>
#include <QLineEdit>
#include <QVBoxLayout>

namespace quillmarsh {

TextSettingCard::TextSettingCard(const Texts& texts, const QString& text, EditDoneCallback editDoneCallback,
                                 QWidget* parent)
    : QWidget(parent), m_field(new QLineEdit(text)) {
    auto* help = new QWidget;
    auto* helpRow = new QHBoxLayout(help);
    helpRow->setContentsMargins(0, 0, 10, 0);
    auto* helpButton = new SymbolButton(QStringLiteral("questionmark.circle.fill"), 32);
    helpButton->setToolTip(tr("Help"));
    helpRow->addWidget(helpButton);

    auto* body = new QWidget;
    auto* bodyLayout = new QVBoxLayout(body);
    bodyLayout->setContentsMargins(20, 10, 20, 20);
    m_field->setPlaceholderText(texts.placeholder);
    bodyLayout->addWidget(m_field);
    Card::fill(this, texts.icon, texts.title, texts.desc, help, body);

    connect(helpButton, &QToolButton::clicked, this,
            [this, markdown = texts.helpMarkdown] { (new MarkdownHelpSheet(markdown, this))->open(); });
    // textEdited: user changes only (typing, paste, cut, deletion), never the initial text.
    connect(m_field, &QLineEdit::textEdited, this, [callback = std::move(editDoneCallback)](const QString& changed) {
        // The callback is moved into the lambda; an empty one makes edits report nothing.
        if (callback)
            callback(changed);
    });
}

} // namespace quillmarsh
