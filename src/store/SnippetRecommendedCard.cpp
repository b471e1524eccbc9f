/*
 * A recommendation card: a stacked cover area above a blue info bar that holds an icon, a title, a
 * description and a download button. Nothing is fetched until the first paint, which queues
 * loadCover for the next event-loop turn. loadCover shows the busy page and asks CoverPicture for
 * an image sized to the area. An empty address or a null image goes through the failed page to the
 * retry page, sets the status to failure and emits statusChanged. Retry resets the status and
 * loads again, a resize rescales a cover already shown, and an event filter re-elides the texts
 * whenever their labels resize.
 */
#include "store/SnippetRecommendedCard.h"

#include "ui/BusyIndicator.h"
#include "ui/IconMap.h"
#include "ui/Palette.h"
#include "online/CoverPicture.h"
#include "online/OnlineSettings.h"
#include "store/DownloadButton.h"
#include "store/StoreWidgets.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QResizeEvent>
#include <QStackedWidget>
#include <QTimer>
#include <QVBoxLayout>

namespace quillmarsh {

namespace {

// The values must match the order the constructor inserts the pages in, because coverPhase indexes
// its array of names with the stack's current index.
enum CardPage { cardLoadingPage, imagePage, failedPage, cardRetryPage };

} // namespace

SnippetRecommendedCard::SnippetRecommendedCard(const QString& coverUrl, const QString& icon, const QString& title,
                                               const QString& desc, const QString& storageKey, QWidget* parent)
    : QWidget(parent), m_coverUrl(coverUrl), m_titleText(title), m_descText(desc), m_area(new QStackedWidget(this)),
      m_busy(new BusyIndicator(this)), m_picture(new QLabel(this)), m_failed(new QLabel(this)),
      m_retry(StoreWidgets::retryButton(this)), m_title(new QLabel(this)), m_desc(new QLabel(this)),
      m_download(new DownloadButton(title, storageKey, true, this)) {
    setMinimumHeight(300);
    // Each page holds its widget centred, so the busy indicator, the failure symbol and the retry
    // button keep their own size instead of filling the area.
    auto wrap = [this](QWidget* w) {
        auto* page = new QWidget(m_area);
        auto* l = new QVBoxLayout(page);
        l->addWidget(w, 0, Qt::AlignCenter);
        return page;
    };
    m_picture->setAlignment(Qt::AlignCenter);
    // With Ignored the label can shrink below its pixmap, so a cover decoded for a larger area
    // does not stop the area from shrinking.
    m_picture->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Ignored);
    m_failed->setPixmap(IconMap::pixmap(QStringLiteral("wifi.exclamationmark"), 40, Palette::color("gray"),
                                        devicePixelRatioF()));
    m_area->insertWidget(cardLoadingPage, wrap(m_busy));
    m_area->insertWidget(imagePage, m_picture);
    m_area->insertWidget(failedPage, wrap(m_failed));
    m_area->insertWidget(cardRetryPage, wrap(m_retry));
    // The click handler only queues the reload; loadCover then turns the stack away from the page
    // that holds the clicked button.
    connect(m_retry, &QPushButton::clicked, this, [this] {
        QTimer::singleShot(0, this, [this] {
            // This must come before loadCover, which would otherwise see failure and go straight
            // back to the retry page.
            m_status = LoadingStatus::normal;
            emit statusChanged();
            loadCover();
        });
    });

    // The info bar: white icon and texts on a blue capsule.
    auto* bar = new QFrame(this);
    bar->setObjectName(QStringLiteral("infoBar"));
    QColor tint = Palette::color("blue");
    tint.setAlphaF(0.3);
    // The object-name selector confines the capsule background and its radius to the bar, so the
    // labels and the button inside it do not take them on.
    bar->setStyleSheet(QStringLiteral("#infoBar { background: rgba(%1,%2,%3,%4); border-radius: 28px; }")
                           .arg(tint.red())
                           .arg(tint.green())
                           .arg(tint.blue())
                           .arg(tint.alphaF()));
    auto* iconLabel = new QLabel(bar);
    iconLabel->setPixmap(IconMap::pixmap(icon, 32, Qt::white, devicePixelRatioF()));
    QFont titleFont = font();
    titleFont.setPixelSize(18);
    titleFont.setBold(true);
    m_title->setFont(titleFont);
    // Titles and descriptions are never read as markup. The Ignored width lets the layout make
    // them narrower than their text, and the event filter elides them to that width.
    for (QLabel* label : {m_title, m_desc}) {
        label->setTextFormat(Qt::PlainText);
        label->setStyleSheet(QStringLiteral("color: white;"));
        label->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
        label->installEventFilter(this);
    }
    auto* texts = new QVBoxLayout;
    texts->setSpacing(2);
    texts->addWidget(m_title);
    texts->addWidget(m_desc);
    auto* row = new QHBoxLayout(bar);
    row->setContentsMargins(16, 10, 16, 10);
    row->addWidget(iconLabel);
    // The stretch gives the texts all the room between the icon and the download button.
    row->addLayout(texts, 1);
    row->addWidget(m_download);

    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(0, 0, 0, 0);
    column->addWidget(m_area, 1);
    column->addWidget(bar);
    // The loading page stays up until the first paint triggers loadCover.
    m_area->setCurrentIndex(cardLoadingPage);
}

SnippetRecommendedCard::~SnippetRecommendedCard() = default;

QUrl SnippetRecommendedCard::coverAddress() const {
    // An unparsable result has no address.
    const QUrl url = OnlineSettings::coverImageUrl(m_coverUrl);
    // An invalid result becomes an empty QUrl, which loadCover sends straight to failure without
    // fetching.
    return url.isValid() ? url : QUrl();
}

QString SnippetRecommendedCard::coverPhase() const {
    static const char* names[] = {"loading", "image", "failed", "retry"};
    return QString::fromLatin1(names[m_area->currentIndex()]);
}

void SnippetRecommendedCard::loadCover() {
    // A fetch still running is dropped before it can deliver; m_fetch is a QPointer, so it reads
    // null once the object is gone, and deleting null does nothing.
    delete m_fetch;
    m_cover = QImage();
    // In the failure status the call only shows the retry page and fetches nothing.
    m_area->setCurrentIndex(m_status == LoadingStatus::failure ? cardRetryPage : cardLoadingPage);
    if (m_status == LoadingStatus::failure)
        return;
    const QUrl address = coverAddress();
    // The failed page shows at once, and the status changes only on the queued turn, together with
    // statusChanged.
    auto fail = [this] {
        m_area->setCurrentIndex(failedPage);
        // The failure symbol shows first; "Retry" replaces it on the next turn.
        QTimer::singleShot(0, this, [this] {
            m_status = LoadingStatus::failure;
            m_area->setCurrentIndex(cardRetryPage);
            emit statusChanged();
        });
    };
    if (address.isEmpty())
        return fail();
    // The target size lets the cover be decoded at no more than the area's device pixels. The
    // callback runs inside the fetch object, so that object is only scheduled for deletion.
    m_fetch = new CoverPicture(address, coverTarget(), [this, fail](QImage image) {
        m_fetch->deleteLater();
        m_cover = std::move(image);
        // A refused cover (too many bytes or pixels) shows as a failed one.
        if (m_cover.isNull())
            return fail();
        showCover();
    }, this);
}

QSize SnippetRecommendedCard::coverTarget() const {
    // Before layout gives the area a size, 400×240 is assumed; at a device pixel ratio of 2 the
    // target is then 800×480.
    const QSize area = m_area->size().isEmpty() ? QSize(400, 240) : m_area->size();
    return area * devicePixelRatioF();
}

void SnippetRecommendedCard::showCover() {
    if (m_cover.isNull())
        return;
    m_area->setCurrentIndex(imagePage);
    // Decoded for the area already: scaled again only after a resize.
    const QSize fitted = m_cover.size().scaled(coverTarget(), Qt::KeepAspectRatio);
    QPixmap pixmap = QPixmap::fromImage(
        fitted == m_cover.size() ? m_cover : m_cover.scaled(fitted, Qt::KeepAspectRatio, Qt::SmoothTransformation));
    // The pixmap is in device pixels; the ratio makes it draw at the area's logical size.
    pixmap.setDevicePixelRatio(devicePixelRatioF());
    m_picture->setPixmap(pixmap);
}

void SnippetRecommendedCard::resizeEvent(QResizeEvent* event) {
    QWidget::resizeEvent(event);
    // Only the image page needs rescaling; on the other pages m_cover may be null.
    if (m_area->currentIndex() == imagePage)
        showCover();
}

void SnippetRecommendedCard::paintEvent(QPaintEvent* event) {
    QWidget::paintEvent(event);
    // Painting starts the load only once; every later load comes from Retry.
    if (m_painted)
        return;
    m_painted = true;
    // Not from within the paint: the fetch starts on the next turn.
    QTimer::singleShot(0, this, &SnippetRecommendedCard::loadCover);
}

bool SnippetRecommendedCard::eventFilter(QObject* watched, QEvent* event) {
    // The texts are elided to the width the layout gives their labels.
    if (event->type() == QEvent::Resize && (watched == m_title || watched == m_desc))
        StoreWidgets::setElidedText(static_cast<QLabel*>(watched), watched == m_title ? m_titleText : m_descText,
                                    static_cast<QLabel*>(watched)->width());
    return QWidget::eventFilter(watched, event);
}

} // namespace quillmarsh
