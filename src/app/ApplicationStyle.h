#pragma once

#include <QProxyStyle>

namespace quillmarsh {

// The Fusion style, with its standard icons read from their image files only
// when one is first drawn or measured. The menu bar alone asks for one at
// start-up (the overflow button's, rarely shown), and reading it probes every
// image format plug-in before the first window can appear.
class ApplicationStyle : public QProxyStyle {
    Q_OBJECT
public:
    ApplicationStyle();

    QIcon standardIcon(StandardPixmap standardIcon, const QStyleOption* option = nullptr,
                       const QWidget* widget = nullptr) const override;
};

} // namespace quillmarsh
