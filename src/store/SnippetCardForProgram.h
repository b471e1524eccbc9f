#pragma once

#include "online/StorePayloads.h"
#include "online/TransferPayloads.h"

#include <QFrame>
#include "ui/SheetDialog.h"

#include <QPointer>
#include <optional>

class QLabel;
class QPushButton;

namespace quillmarsh {

class DownloadButton;
class SheetDialog;

// The card of one store program: icon, title and author, the download
// button, the two dates as sent, and three lines of the description with
// "More", which opens the whole description rendered in a sheet. The author
// reads "Anonymous" until the profile lookup (at every showing) answers.
class SnippetCardForProgram : public QFrame {
    Q_OBJECT
public:
    enum class SnippetCardForProgramType { markdownPreview };

    explicit SnippetCardForProgram(const QuillMarshProgramResponseDataPayload& program, QWidget* parent = nullptr);

    const QuillMarshProgramResponseDataPayload& program() const { return m_program; }
    std::optional<QuillMarshUserPostResponseDataPayload> user() const { return m_user; }
    // The profile's display name, or "Anonymous".
    QString authorName() const;
    std::optional<SnippetCardForProgramType> sheetType() const { return m_sheetType; }

    QLabel* titleLabel() const { return m_title; }
    QLabel* authorLabel() const { return m_author; }
    QLabel* descriptionLabel() const { return m_description; }
    QPushButton* moreButton() const { return m_more; }
    DownloadButton* downloadButton() const { return m_download; }
    SheetDialog* sheet() const { return m_sheet; }

    void setBottomPadding(int points);

signals:
    void userChanged();

protected:
    void showEvent(QShowEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void fetchAuthor();
    void setSheetType(std::optional<SnippetCardForProgramType> type);
    void refreshTexts();
    void fitDescription();
    // The description as shown: up to three lines wrapped at `width`, the last
    // one at most `lastLineWidth` wide and ending in "…" when text is left over.
    static QString descriptionLines(const QString& text, const QFont& font, int width, int lastLineWidth);

    QuillMarshProgramResponseDataPayload m_program;
    std::optional<QuillMarshUserPostResponseDataPayload> m_user;
    std::optional<SnippetCardForProgramType> m_sheetType;
    QLabel* m_title;
    QLabel* m_author;
    QLabel* m_description;
    QPushButton* m_more;
    DownloadButton* m_download;
    QPointer<SheetDialog> m_sheet;
    QWidget* m_body;
    int m_linesHeight = 0;
};

} // namespace quillmarsh
