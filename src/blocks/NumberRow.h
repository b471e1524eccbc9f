#pragma once

#include <QString>
#include <QWidget>

class QLabel;
class QLineEdit;
class QSlider;

namespace quillmarsh {

// A labelled number with a decimal text field and a slider over a range.
// Typed numbers are taken as they are (no clamping); the slider then rests at
// its nearer end without writing a value of its own. An integer row truncates
// the slider's value toward zero.
class NumberRow : public QWidget {
    Q_OBJECT
public:
    NumberRow(const QString& label, double minimum, double maximum, double step, bool integer, double value,
              QWidget* parent = nullptr);

    double value() const { return m_value; }
    QLineEdit* field() const { return m_field; }
    QSlider* slider() const { return m_slider; }

    // The decimal style of the user's locale (grouping, up to three fraction digits).
    static QString format(double value);

signals:
    // A change made through the field or the slider.
    void valueEdited(double value);

private:
    void show(double value);
    void commitField();
    void slide(int position);

    double m_minimum;
    double m_step;
    bool m_integer;
    double m_value;
    QLineEdit* m_field;
    QSlider* m_slider;
};

} // namespace quillmarsh
