#pragma once

#include "blocks/TextSettingCard.h"

namespace quillmarsh {

// The URL-opener block's settings card: the URL template and a help sheet about it.
class CardForURLSchema : public TextSettingCard {
    Q_OBJECT
public:
    enum class CardURLSchemaType { URLExplanation };

    CardForURLSchema(const QString& url, EditDoneCallback editDoneCallback, QWidget* parent = nullptr);

    QLineEdit* urlField() const { return field(); }
    static QString explanationText();
};

} // namespace quillmarsh
