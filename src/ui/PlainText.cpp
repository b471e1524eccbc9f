/*
 * Shows outside texts as plain text in tooltips and warning boxes, so Qt never reads them as
 * markup.
 */
#include "ui/PlainText.h"

#include <QMessageBox>
#include <QTextDocument>

namespace quillmarsh {

namespace PlainText {

QString toolTip(const QString& text) {
    // An empty text gives an empty tooltip, so no tooltip is shown.
    return text.isEmpty() ? QString() : Qt::convertFromPlainText(text, Qt::WhiteSpaceNormal);
}

void warning(QWidget* parent, const QString& title, const QString& text) {
    QMessageBox box(QMessageBox::Warning, title, text, QMessageBox::Ok, parent);
    box.setTextFormat(Qt::PlainText);
    if (parent)
        box.setWindowModality(Qt::WindowModal);
    box.exec();
}

} // namespace PlainText

} // namespace quillmarsh
