/*
 * Lays out a variable chip as the name field, a grey colon and a right-aligned type icon in a box
 * at least 50 wide, drawn inside a rounded outline. The field's read-only state and focus policy
 * follow the edit mode. Each switch of the edit mode reports a changed name through the callback.
 */
#include "editor/TagForVariable.h"

#include "ui/Palette.h"
#include "editor/TypeIcons.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPainter>

namespace quillmarsh {

TagForVariable::TagForVariable(const QString& key, const TypeAnnotion& item, bool editMode,
                               std::function<void(const QString&)> editDoneCallback, QWidget* parent)
    : QWidget(parent), m_key(key), m_editMode(editMode), m_editDoneCallback(std::move(editDoneCallback)),
      m_field(new QLineEdit(key, this)) {
    m_field->setPlaceholderText(tr("variable name"));
    m_field->setFrame(false);
    m_field->setReadOnly(!editMode);
    // Out of edit mode the field takes no focus, so Tab passes over it.
    m_field->setFocusPolicy(editMode ? Qt::StrongFocus : Qt::NoFocus);
    m_field->setStyleSheet(QStringLiteral("background: transparent;"));

    auto* colon = new QLabel(QStringLiteral(":"), this);
    QPalette secondary = colon->palette();
    secondary.setColor(QPalette::WindowText, Palette::color(QStringLiteral("SecondaryTextColor")));
    colon->setPalette(secondary);

    auto* iconBox = new QWidget(this);
    iconBox->setMinimumWidth(50);
    auto* iconRow = new QHBoxLayout(iconBox);
    iconRow->setContentsMargins(0, 0, 0, 0);
    // The stretch pushes the icon to the right end of its box.
    iconRow->addStretch(1);
    iconRow->addWidget(typeAnnotionIcon(item, 32, iconBox));

    auto* row = new QHBoxLayout(this);
    row->setContentsMargins(10, 5, 5, 5);
    row->addWidget(m_field, 1);
    row->addWidget(colon);
    row->addWidget(iconBox);
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
}

void TagForVariable::setEditMode(bool editMode) {
    if (editMode == m_editMode)
        return;
    m_editMode = editMode;
    m_field->setReadOnly(!editMode);
    m_field->setFocusPolicy(editMode ? Qt::StrongFocus : Qt::NoFocus);
    if (!editMode)
        m_field->clearFocus();
    // m_key is not updated here, so a name that differs from it is reported again at each later
    // change of mode, in either direction.
    const QString edited = m_field->text();
    if (edited != m_key && m_editDoneCallback)
        m_editDoneCallback(edited);
}

QString TagForVariable::textEditing() const {
    return m_field->text();
}

void TagForVariable::paintEvent(QPaintEvent*) {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    p.setPen(QPen(Palette::color(QStringLiteral("UIBlockBackgroundInBack")), 1));
    p.setBrush(Qt::NoBrush);
    const QRectF r = QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5);
    // The radius is half the height, capped at 30, so chips up to 60 tall get round ends. The rect
    // is inset half a pixel so the 1-pixel pen falls on whole pixels.
    const qreal radius = qMin<qreal>(30, r.height() / 2);
    p.drawRoundedRect(r, radius, radius);
}

} // namespace quillmarsh
