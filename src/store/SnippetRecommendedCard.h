#pragma once

#include <QPointer>
#include <QString>
#include <QUrl>
#include <QWidget>

class QLabel;
class QPushButton;
class QStackedWidget;

namespace quillmarsh {

class BusyIndicator;
class CoverPicture;
class DownloadButton;

// One page of the recommendations pager: the cover picture from the image
// host above a bar with the program's icon, title, description and a small
// download button. A cover that fails to load turns into "Retry". The cover is
// fetched when the card is first painted: a pager's cards far off screen cost
// nothing until they come near.
class SnippetRecommendedCard : public QWidget {
    Q_OBJECT
public:
    enum class LoadingStatus { normal, success, failure };
    Q_ENUM(LoadingStatus)

    SnippetRecommendedCard(const QString& coverUrl, const QString& icon, const QString& title, const QString& desc,
                           const QString& storageKey, QWidget* parent = nullptr);
    ~SnippetRecommendedCard() override;

    LoadingStatus status() const { return m_status; }
    // The address of the cover: the image base followed by the key.
    QUrl coverAddress() const;
    // What the cover area shows: "loading", "image", "failed" or "retry".
    QString coverPhase() const;
    QPushButton* retryButton() const { return m_retry; }
    DownloadButton* downloadButton() const { return m_download; }
    QLabel* titleLabel() const { return m_title; }
    QLabel* descriptionLabel() const { return m_desc; }
    // The size the cover was decoded at: that of the area it is shown in, at most.
    QSize decodedCoverSize() const { return m_cover.size(); }

signals:
    void statusChanged();

protected:
    void resizeEvent(QResizeEvent* event) override;
    bool eventFilter(QObject* watched, QEvent* event) override;
    void paintEvent(QPaintEvent* event) override;

private:
    void loadCover();
    void showCover();
    // The cover area's size in device pixels.
    QSize coverTarget() const;

    QString m_coverUrl;
    QString m_titleText;
    QString m_descText;
    LoadingStatus m_status = LoadingStatus::normal;
    QImage m_cover;
    QPointer<CoverPicture> m_fetch;
    bool m_painted = false;
    QStackedWidget* m_area;
    BusyIndicator* m_busy;
    QLabel* m_picture;
    QLabel* m_failed;
    QPushButton* m_retry;
    QLabel* m_title;
    QLabel* m_desc;
    DownloadButton* m_download;
};

} // namespace quillmarsh
