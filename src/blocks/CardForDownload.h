#pragma once

#include "blocks/TextSettingCard.h"

namespace quillmarsh {

// The download block's settings card: the file name prefix and a help sheet about it.
class CardForDownload : public TextSettingCard {
    Q_OBJECT
public:
    CardForDownload(const QString& fileNamePrefix, EditDoneCallback editDoneCallback, QWidget* parent = nullptr);

    QLineEdit* prefixField() const { return field(); }
    static QString helpText();
};

} // namespace quillmarsh
