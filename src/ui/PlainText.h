#pragma once

#include <QString>

class QWidget;

namespace quillmarsh {

// Texts from a document, the store or another program (titles, descriptions,
// names, file names, messages) shown where Qt would otherwise guess at rich
// text from the first tag-like characters: they read exactly as written.
namespace PlainText {

// A tooltip that shows `text` as written (tooltips take markup whenever the
// text merely looks like it); long texts wrap.
QString toolTip(const QString& text);

// A warning over `parent` (window-modal when there is one) that shows `text`
// as written, and waits until it is closed.
void warning(QWidget* parent, const QString& title, const QString& text);

} // namespace PlainText

} // namespace quillmarsh
