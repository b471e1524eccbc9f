/*
 * Provides the round symbol buttons and the group of them at a block card's right end. Each
 * RoundSymbolButton has a fixed size of its symbol size plus 4. It paints a background-coloured
 * disc under its symbol, tinted by state. The group puts all five buttons in one row. Edit and
 * done call setEditing; move up, move down and delete call the creator's callbacks. setEditing
 * shows either the pencil alone, or done, move up, move down and delete.
 */
#include "editor/CommonUIBlockButtonGroup.h"

#include "ui/IconMap.h"
#include "ui/Palette.h"

#include <QHBoxLayout>
#include <QPainter>

namespace quillmarsh {

RoundSymbolButton::RoundSymbolButton(const QString& symbol, const QString& colourName, int size, QWidget* parent)
    : QAbstractButton(parent), m_symbol(symbol), m_colourName(colourName), m_size(size) {
    setCursor(Qt::PointingHandCursor);
    setFocusPolicy(Qt::TabFocus);
    // m_size never changes after construction, so the fixed size always matches sizeHint.
    setFixedSize(sizeHint());
}

// There is no equality check; each call repaints.
void RoundSymbolButton::setSymbol(const QString& symbol, const QString& colourName) {
    m_symbol = symbol;
    m_colourName = colourName;
    update();
}

QSize RoundSymbolButton::sizeHint() const {
    return {m_size + 4, m_size + 4};
}

void RoundSymbolButton::paintEvent(QPaintEvent*) {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    const QRectF box((width() - m_size) / 2.0, (height() - m_size) / 2.0, m_size, m_size);
    p.setPen(Qt::NoPen);
    p.setBrush(Palette::color(QStringLiteral("UIBlockBackgroundInFront")));
    // The disc is inset by one point so the symbol's own edge covers the disc's rim.
    p.drawEllipse(box.adjusted(1, 1, -1, -1));
    QColor c = Palette::color(m_colourName);
    // A disabled button keeps its colour at 35% opacity. Disabled takes precedence over pressed,
    // and pressed over hovered.
    if (!isEnabled())
        c.setAlphaF(0.35);
    else if (isDown())
        c = c.darker(130);
    else if (underMouse())
        c = c.lighter(115);
    IconMap::paint(&p, box, m_symbol, c);
}

CommonUIBlockButtonGroup::CommonUIBlockButtonGroup(bool isEditing, Action onMoveUp, Action onMoveDown,
                                                   Action onDelete, QWidget* parent)
    : QWidget(parent), m_isEditing(isEditing) {
    const int size = 26;
    m_edit = new RoundSymbolButton(QStringLiteral("pencil.circle.fill"), QStringLiteral("blue"), size, this);
    m_done = new RoundSymbolButton(QStringLiteral("checkmark.circle.fill"), QStringLiteral("blue"), size, this);
    m_up = new RoundSymbolButton(QStringLiteral("chevron.up.circle.fill"), QStringLiteral("blue"), size, this);
    m_down = new RoundSymbolButton(QStringLiteral("chevron.down.circle.fill"), QStringLiteral("blue"), size, this);
    m_delete = new RoundSymbolButton(QStringLiteral("trash.circle.fill"), QStringLiteral("red"), size, this);
    m_edit->setToolTip(tr("Edit"));
    m_done->setToolTip(tr("Done"));
    m_up->setToolTip(tr("Move Up"));
    m_down->setToolTip(tr("Move Down"));
    m_delete->setToolTip(tr("Delete"));

    auto* row = new QHBoxLayout(this);
    row->setContentsMargins(0, 0, 0, 0);
    row->setSpacing(6);
    for (auto* b : {m_edit, m_done, m_up, m_down, m_delete})
        row->addWidget(b);

    connect(m_edit, &QAbstractButton::clicked, this, [this] { setEditing(true); });
    connect(m_done, &QAbstractButton::clicked, this, [this] { setEditing(false); });
    // Wraps each callback so that an empty std::function is skipped on click instead of throwing
    // std::bad_function_call.
    auto run = [](const Action& action) {
        return [action] {
            if (action)
                action();
        };
    };
    connect(m_up, &QAbstractButton::clicked, this, run(onMoveUp));
    connect(m_down, &QAbstractButton::clicked, this, run(onMoveDown));
    connect(m_delete, &QAbstractButton::clicked, this, run(onDelete));
    // Until this call all five buttons are visible; it hides the ones that do not belong to the
    // starting mode.
    setEditing(isEditing);
}

void CommonUIBlockButtonGroup::setEditing(bool editing) {
    m_isEditing = editing;
    // The pencil and the checkmark take each other's place, and its focus:
    // pressed from the keyboard, the focus stays on the block.
    QAbstractButton* leaving = editing ? m_edit : m_done;
    QAbstractButton* coming = editing ? m_done : m_edit;
    // Read before hide(), because hiding the focused button moves focus elsewhere. The incoming
    // button is shown first so it can take the focus.
    const bool hadFocus = leaving->hasFocus();
    coming->show();
    for (auto* b : {m_up, m_down, m_delete})
        b->setVisible(editing);
    leaving->hide();
    if (hadFocus)
        coming->setFocus(Qt::OtherFocusReason);
    // Announces the new size hint, so that a parent card re-places the group at its new width.
    updateGeometry();
}

} // namespace quillmarsh
