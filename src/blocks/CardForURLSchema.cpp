/*
 * Builds the URL-opener block's settings card on the shared text setting card. It passes a fixed
 * symbol, title, subtitle and field label, plus the Markdown explanation below, together with the
 * current URL and the edit-done callback.
 */
#include "blocks/CardForURLSchema.h"

namespace quillmarsh {

QString CardForURLSchema::explanationText() {
    return QStringLiteral(
        "# URL Usage Explanation\n\n"
        "You can setup a http URL like:\n\n"
        "```\nhttp://example.com/?query=${input[0]}\n```\n\n"
        "or:\n\n"
        "```\nhttp://example.com/?query=${input[0][0]}\n```\n\n"
        "if the first element of input of this block is an array. I will replace `${input[0]}` with the first "
        "input using Javascript template string grammar.\n\n"
        "You can also open any URL Schema, for example:\n\n"
        "```\ncalshow:86400\n```\n\n"
        "It will open Calendar app and jump to specified date.\n\n"
        "*ATTENTION*: You can do XSS here :)\n");
}

// The explanation is the last element of the card's descriptor. explanationText() is static, so
// the same help text can be read without building a card.
CardForURLSchema::CardForURLSchema(const QString& url, EditDoneCallback editDoneCallback, QWidget* parent)
    : TextSettingCard({QStringLiteral("link.badge.plus"), tr("URL Schema Configuration"), tr("configurating the URL"),
                       tr("URL"), explanationText()},
                      url, std::move(editDoneCallback), parent) {}

} // namespace quillmarsh
