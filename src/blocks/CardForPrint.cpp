/*
 * Supplies the print block's settings card: one switch for the print option `all`, with each flip
 * reported to the caller's callback as that option or none.
 */
#include "blocks/CardForPrint.h"

#include "blocks/Card.h"
#include "blocks/ToggleSwitch.h"

#include <QHBoxLayout>
#include <QLabel>

namespace quillmarsh {

CardForPrint::CardForPrint(std::optional<PrintOptions> printOptions, EditDoneCallback editDoneCallback,
                           QWidget* parent)
    : QWidget(parent), m_switch(new ToggleSwitch) {
    // On only when the option is exactly `all`; nullopt or any other option starts the switch off.
    m_switch->setChecked(printOptions == PrintOptions::all);
    m_switch->setAccessibleName(tr("Print Context"));
    auto* body = new QWidget;
    auto* row = new QHBoxLayout(body);
    row->setContentsMargins(20, 10, 20, 20);
    row->addWidget(new QLabel(tr("Print Context")), 1);
    row->addWidget(m_switch);

    Card::fill(this, QStringLiteral("gearshape"), tr("Print Options"), tr("Additional Info about Printing"),
                               nullptr, body);
    // Connected after setChecked, so the starting state is not reported. Off reports nullopt, and
    // a null callback is skipped.
    connect(m_switch, &QAbstractButton::toggled, this, [callback = std::move(editDoneCallback)](bool on) {
        const std::optional<PrintOptions> option = on ? std::optional(PrintOptions::all) : std::nullopt;
        if (callback)
            callback(option);
    });
}

} // namespace quillmarsh
