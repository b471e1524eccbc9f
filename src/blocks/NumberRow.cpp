/*
 * Builds a row of label, text field and slider that all show one number, and emits valueEdited
 * only when a user edit changes it. The slider counts whole steps from the minimum, so position p
 * stands for minimum + p × step. show writes both controls with the slider's signals blocked, so
 * updates made in code never come back as edits. commitField reads the field through the user's
 * locale, and slide turns a position back into a value.
 */
#include "blocks/NumberRow.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QLocale>
#include <QSignalBlocker>
#include <QSlider>
#include <cmath>

namespace quillmarsh {

NumberRow::NumberRow(const QString& label, double minimum, double maximum, double step, bool integer, double value,
                     QWidget* parent)
    : QWidget(parent), m_minimum(minimum), m_step(step), m_integer(integer), m_value(value),
      m_field(new QLineEdit(this)), m_slider(new QSlider(Qt::Horizontal, this)) {
    auto* layout = new QHBoxLayout(this);
    layout->setContentsMargins(0, 2, 0, 2);
    layout->addWidget(new QLabel(label, this));
    m_field->setAlignment(Qt::AlignRight);
    m_field->setMaximumWidth(100);
    m_field->setAccessibleName(label);
    // The range is a count of steps, e.g. minimum 0, maximum 1 and step 0.05 give positions 0 to
    // 20; lround absorbs the error of the binary division.
    m_slider->setRange(0, int(std::lround((maximum - minimum) / step)));
    m_slider->setAccessibleName(label);
    layout->addWidget(m_field);
    layout->addWidget(m_slider, 1);
    show(value);
    connect(m_field, &QLineEdit::editingFinished, this, &NumberRow::commitField);
    connect(m_slider, &QSlider::valueChanged, this, &NumberRow::slide);
}

QString NumberRow::format(double value) {
    // Always three fraction digits, then trailing zeros and a bare decimal point are cut, e.g. 7.5
    // gives "7.500" then "7.5", and 50 gives "50.000" then "50"; the point check keeps zeros of
    // the whole part from being cut.
    QString text = QLocale().toString(value, 'f', 3);
    const QString point = QLocale().decimalPoint();
    if (text.contains(point)) {
        while (text.endsWith(u'0'))
            text.chop(1);
        if (text.endsWith(point))
            text.chop(point.size());
    }
    return text;
}

void NumberRow::show(double value) {
    m_field->setText(format(value));
    // Without the blocker, setValue would call slide, which would round the shown value to a step
    // and could emit valueEdited.
    const QSignalBlocker blocker(m_slider);
    m_slider->setValue(int(std::lround((value - m_minimum) / m_step))); // QSlider rests at its ends
}

void NumberRow::commitField() {
    bool ok = false;
    // An integer row parses with toLongLong, so text such as "2.5" fails and the old value is
    // shown again.
    const double typed = m_integer ? double(QLocale().toLongLong(m_field->text(), &ok))
                                   : QLocale().toDouble(m_field->text(), &ok);
    if (!ok || !std::isfinite(typed)) {
        show(m_value); // unreadable text leaves the value as it was
        return;
    }
    // Shown again even when unchanged, so "7.50" is rewritten as "7.5" and the slider follows the
    // typed number.
    show(typed);
    if (typed == m_value)
        return;
    m_value = typed;
    emit valueEdited(m_value);
}

void NumberRow::slide(int position) {
    // E.g. minimum 0, step 0.01 and position 57 give 0.57 after the six-digit rounding; an integer
    // row drops any fraction.
    double v = m_minimum + position * m_step;
    // Whole multiples of the step, without binary fractions such as 0.57000000000000006.
    v = m_integer ? std::trunc(v) : QString::number(v, 'f', 6).toDouble();
    m_field->setText(format(v));
    // Reaching the current value again, for example after show moved the slider, reports nothing.
    if (v == m_value)
        return;
    m_value = v;
    emit valueEdited(m_value);
}

} // namespace quillmarsh
