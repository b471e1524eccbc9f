#pragma once

#include "core/Enumerations.h"

#include <QWidget>
#include <functional>
#include <optional>

namespace quillmarsh {

class ToggleSwitch;

// The print block's settings card: one switch, "Print Context", standing for
// the print option `all` (on) or no option (off); every flip is reported.
class CardForPrint : public QWidget {
    Q_OBJECT
public:
    using EditDoneCallback = std::function<void(std::optional<PrintOptions>)>;

    CardForPrint(std::optional<PrintOptions> printOptions, EditDoneCallback editDoneCallback,
                 QWidget* parent = nullptr);

    ToggleSwitch* printContextSwitch() const { return m_switch; }

private:
    ToggleSwitch* m_switch;
};

} // namespace quillmarsh
