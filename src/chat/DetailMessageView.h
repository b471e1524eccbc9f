#pragma once

#include <QDateTime>
#include <QWidget>
#include <optional>

class QPushButton;
class QVBoxLayout;

namespace quillmarsh {

// All pieces of one message, its date and a Copy action.
class DetailMessageView : public QWidget {
    Q_OBJECT
public:
    DetailMessageView(std::optional<QString> payloadBefore, std::optional<QString> payloadAfter, QString contentMessage,
                      QDateTime sentDate, QWidget* parent = nullptr);

    static QString title() { return tr("Message Details"); }
    // before, line feed, content, line feed, after (absent pieces empty).
    QString copiedText() const;
    void copy();
    QPushButton* copyButton() const { return m_copy; }
    QStringList sectionTitles() const { return m_sections; }
    // A long text as the detail page lays it out: its lines grouped into blocks
    // of a few thousand characters, a longer line broken (at a space where it can).
    static QString inShortBlocks(QStringView text);

private:
    void addSection(QVBoxLayout* form, const QString& title, QWidget* body);

    std::optional<QString> m_payloadBefore;
    std::optional<QString> m_payloadAfter;
    QString m_contentMessage;
    QDateTime m_sentDate;
    QStringList m_sections;
    QPushButton* m_copy;
};

} // namespace quillmarsh
