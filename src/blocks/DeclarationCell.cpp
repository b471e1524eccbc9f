/*
 * Builds one row of the Variable Declarations card. When the output is present, the row holds a
 * TagForVariable for it; without one, it holds the plain name with a red warning mark and text. In
 * edit mode a red trash button follows, and its click emits removeRequested with the stored name.
 * setEditMode later passes the mode on to the tag only; the remove button is created, or not, once
 * in the constructor.
 */
#include "blocks/DeclarationCell.h"

#include "ui/SymbolButton.h"
#include "ui/IconMap.h"
#include "ui/Palette.h"
#include "editor/TagForVariable.h"

#include <QHBoxLayout>
#include <QLabel>

namespace quillmarsh {

namespace {

// The row shown for a variable whose output is missing. It has no parent until the caller adds it
// to a layout.
QWidget* missingOutputTag(const QString& name) {
    auto* tag = new QWidget;
    auto* row = new QHBoxLayout(tag);
    row->setContentsMargins(10, 5, 5, 5);
    auto* label = new QLabel(name);
    // Plain text, so a variable name is never interpreted as rich-text markup.
    label->setTextFormat(Qt::PlainText);
    row->addWidget(label, 1);
    auto* mark = new QLabel;
    mark->setPixmap(IconMap::pixmap(QStringLiteral("exclamationmark.triangle.fill"), 18,
                                    Palette::color(QStringLiteral("red")), tag->devicePixelRatioF()));
    row->addWidget(mark);
    auto* text = new QLabel(QObject::tr("missing output"));
    QPalette red = text->palette();
    red.setColor(QPalette::WindowText, Palette::color(QStringLiteral("red")));
    text->setPalette(red);
    row->addWidget(text);
    // Only the tooltip explains why the mark is there.
    tag->setToolTip(QObject::tr("No output of this block has the id this variable names."));
    return tag;
}

} // namespace

DeclarationCell::DeclarationCell(const BlockEditorModel::Declaration& declaration, bool editMode,
                                 std::function<void(const QString&)> renameCallback, QWidget* parent)
    : QWidget(parent), m_name(declaration.name) {
    setMinimumWidth(100);
    auto* row = new QHBoxLayout(this);
    row->setContentsMargins(0, 0, 0, 0);
    row->setSpacing(2);
    if (declaration.output) {
        m_tag = new TagForVariable(declaration.name, *declaration.output, editMode,
                                   editMode ? std::move(renameCallback) : std::function<void(const QString&)>());
        row->addWidget(m_tag, 1);
    } else {
        row->addWidget(missingOutputTag(declaration.name), 1);
    }
    if (editMode) {
        m_remove = new SymbolButton(QStringLiteral("trash.circle.fill"), 18, this, Palette::color("red"));
        m_remove->setToolTip(tr("Remove"));
        m_remove->setAccessibleName(QStringLiteral("remove ") + declaration.name);
        row->addWidget(m_remove, 0, Qt::AlignBottom);
        // Captures m_name, copied from the declaration at construction, so the signal carries the
        // name shown even if the declaration object is gone.
        connect(m_remove, &QToolButton::clicked, this, [this] { emit removeRequested(m_name); });
    }
}

// Does nothing for a missing-output row, and never adds or removes the remove button.
void DeclarationCell::setEditMode(bool editMode) {
    if (m_tag)
        m_tag->setEditMode(editMode);
}

} // namespace quillmarsh
