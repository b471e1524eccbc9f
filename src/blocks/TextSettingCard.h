#pragma once

#include <QWidget>
#include <functional>

class QLineEdit;

namespace quillmarsh {

// A settings card of one text field with a help sheet behind a question-mark
// button. Every user change of the text is reported at once; showing the card
// reports nothing.
class TextSettingCard : public QWidget {
    Q_OBJECT
public:
    using EditDoneCallback = std::function<void(const QString&)>;

    struct Texts {
        QString icon;
        QString title;
        QString desc;
        QString placeholder;
        QString helpMarkdown;
    };

    TextSettingCard(const Texts& texts, const QString& text, EditDoneCallback editDoneCallback,
                    QWidget* parent = nullptr);

    QLineEdit* field() const { return m_field; }

private:
    QLineEdit* m_field;
};

} // namespace quillmarsh
