/*
 * Shows an observation review as a pager of cards, one per model page, and answers it with the
 * model's ok or cancel. A styled page gets Styled and Original tabs. Boxes are drawn only over
 * original pictures, taken from the model at paint time for the shown size. Clicking a box opens
 * an ObservationDetailView as a second page of the stack, which closeDetail removes. Page turns go
 * through the model: the pager asks setPage and follows pageChanged. A right-click offers saving
 * the picture to the photo library or to files, through the optional folder picker.
 */
#include "sheets/ObservationReviewSheet.h"

#include "ui/NavigationBar.h"
#include "vision/ObservationDetailModel.h"
#include "sheets/ObservationDetailView.h"
#include "ui/Palette.h"

#include <QContextMenuEvent>
#include <QGraphicsOpacityEffect>
#include <QKeyEvent>
#include <QMenu>
#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>
#include <QPushButton>
#include <QScrollArea>
#include <QStackedWidget>
#include <QTabWidget>
#include <QVBoxLayout>

namespace quillmarsh {

namespace {

// A picture scaled to the view's width, with the review's boxes over it.
class PictureView : public QWidget {
public:
    // Gets boxes for the displayed picture size, relative to the picture's top-left; boxes()
    // shifts them into widget coordinates. Unset means no boxes.
    std::function<QList<ObservationBox>(const QSizeF&)> boxesFor;
    std::function<void(const ObservationPtr&)> onBoxClicked;
    std::function<void(const QPoint& globalPos)> onContextMenu;

    explicit PictureView(QImage picture, QWidget* parent = nullptr) : QWidget(parent), m_picture(std::move(picture)) {
        setObjectName(QStringLiteral("pictureView"));
        QSizePolicy policy(QSizePolicy::Expanding, QSizePolicy::Preferred);
        // Height follows width, so the layout gives the view the picture's aspect ratio.
        policy.setHeightForWidth(true);
        setSizePolicy(policy);
    }

    bool hasHeightForWidth() const override { return true; }
    int heightForWidth(int width) const override {
        if (m_picture.isNull() || m_picture.width() == 0)
            return 0;
        // A 2000×1000 picture at width 400 asks for height 200; a null or zero-width picture takes
        // no height.
        return qRound(width * double(m_picture.height()) / m_picture.width());
    }
    QSize sizeHint() const override { return QSize(400, heightForWidth(400)); }

    // The picture's displayed rectangle: aspect fit, centred.
    QRectF pictureRect() const {
        if (m_picture.isNull())
            return {};
        // If the widget is taller than the ratio needs, the picture is centred vertically. A
        // 2000×1000 picture in 400×300 shows at 400×200, 50 px down.
        const QSizeF fitted = QSizeF(m_picture.size()).scaled(QSizeF(size()), Qt::KeepAspectRatio);
        return QRectF(QPointF((width() - fitted.width()) / 2, (height() - fitted.height()) / 2), fitted);
    }

    QList<ObservationBox> boxes() const {
        const QRectF shown = pictureRect();
        // Recomputed on every paint and click, so model changes show on the next repaint.
        auto list = boxesFor ? boxesFor(shown.size()) : QList<ObservationBox>();
        for (auto& box : list)
            box.rect.translate(shown.topLeft());
        return list;
    }

protected:
    void paintEvent(QPaintEvent*) override {
        QPainter painter(this);
        painter.setRenderHint(QPainter::Antialiasing);
        painter.setRenderHint(QPainter::SmoothPixmapTransform);
        painter.drawImage(pictureRect(), m_picture);
        for (const ObservationBox& box : boxes()) {
            QPainterPath outline;
            outline.addRoundedRect(box.rect, 5, 5);
            // Translucent green fill under a 2 px white outline with rounded corners.
            painter.fillPath(outline, QColor(0, 128, 0, 128));
            painter.setPen(QPen(Qt::white, 2, Qt::SolidLine, Qt::FlatCap, Qt::MiterJoin));
            painter.drawPath(outline);
            if (box.captionVisible) {
                QFont font = painter.font();
                font.setBold(true);
                painter.setFont(font);
                painter.drawText(box.rect, Qt::AlignCenter | Qt::TextWordWrap, box.caption);
            }
        }
    }

    void mousePressEvent(QMouseEvent* event) override {
        const auto list = boxes();
        // The last drawn box lies on top.
        for (auto it = list.rbegin(); it != list.rend(); ++it) {
            if (it->rect.contains(event->position()) && event->button() == Qt::LeftButton) {
                event->accept();
                if (onBoxClicked)
                    onBoxClicked(it->observation);
                return;
            }
        }
        event->ignore(); // a drag on the picture pages the pager
    }

    // Offered over the whole view, boxes included, whether or not this view draws boxes.
    void contextMenuEvent(QContextMenuEvent* event) override {
        if (onContextMenu)
            onContextMenu(event->globalPos());
    }

private:
    QImage m_picture;
};

// Pages side by side, the one in front centred and the others faded; a
// horizontal drag, the wheel or the arrow keys turn the page.
class Pager : public QWidget {
public:
    // Receives an in-range index other than the current one; the pager itself moves only when
    // setCurrent is called.
    std::function<void(int)> onPageRequested;

    explicit Pager(QWidget* parent = nullptr) : QWidget(parent) {
        setObjectName(QStringLiteral("pager"));
        setFocusPolicy(Qt::StrongFocus);
    }

    void addPage(QWidget* page) {
        page->setParent(this);
        // layoutPages casts each page's graphics effect back to this opacity effect, so pages must
        // keep it.
        page->setGraphicsEffect(new QGraphicsOpacityEffect(page));
        m_pages.append(page);
        layoutPages();
    }

    void setCurrent(int index) {
        m_current = index;
        m_dragOffset = 0;
        layoutPages();
    }

protected:
    void resizeEvent(QResizeEvent*) override { layoutPages(); }

    // Any press reaching the pager starts a drag, including presses a PictureView ignored outside
    // its boxes.
    void mousePressEvent(QMouseEvent* event) override {
        m_dragStart = event->position().x();
        m_dragging = true;
    }
    void mouseMoveEvent(QMouseEvent* event) override {
        if (!m_dragging)
            return;
        m_dragOffset = event->position().x() - m_dragStart;
        layoutPages();
    }
    void mouseReleaseEvent(QMouseEvent*) override {
        if (!m_dragging)
            return;
        m_dragging = false;
        // A drag past a fifth of the page width turns one page. At width 480 the page is 400 wide
        // and the threshold 80, so a 100 px drag left asks for the next page.
        const qreal threshold = itemWidth() * 0.2;
        const int step = m_dragOffset < -threshold ? 1 : m_dragOffset > threshold ? -1 : 0;
        m_dragOffset = 0;
        // Out-of-range or zero-step requests are dropped; the offset is cleared either way, so
        // pages snap back until the model answers.
        request(m_current + step);
        layoutPages();
    }
    void wheelEvent(QWheelEvent* event) override {
        const QPoint delta = event->angleDelta();
        // Only mostly horizontal scrolling counts; a negative delta goes forward, one page per
        // event whatever its size.
        const int along = std::abs(delta.x()) > std::abs(delta.y()) ? delta.x() : 0;
        if (along != 0)
            request(m_current + (along < 0 ? 1 : -1));
    }
    void keyPressEvent(QKeyEvent* event) override {
        if (event->key() == Qt::Key_Right)
            request(m_current + 1);
        else if (event->key() == Qt::Key_Left)
            request(m_current - 1);
        else
            QWidget::keyPressEvent(event);
    }

private:
    // Pages are 80 px narrower than the pager so neighbours show at the sides, and never narrower
    // than 40.
    int itemWidth() const { return std::max(40, width() - 80); }

    void request(int index) {
        if (index >= 0 && index < m_pages.size() && index != m_current && onPageRequested)
            onPageRequested(index);
    }

    void layoutPages() {
        const int w = itemWidth();
        // Page height is the pager's height less 20, kept within 40 to 600.
        const int h = std::min(600, std::max(40, height() - 20));
        const int left = (width() - w) / 2;
        for (int i = 0; i < m_pages.size(); ++i) {
            // Pages sit one page width plus a 20 px gap apart around the current one, shifted by
            // the live drag. At width 480 with page 1 current, page 2 lands at 40 + 420 = 460.
            const int x = left + (i - m_current) * (w + 20) + int(m_dragOffset);
            m_pages[i]->setGeometry(x, (height() - h) / 2, w, h);
            static_cast<QGraphicsOpacityEffect*>(m_pages[i]->graphicsEffect())->setOpacity(i == m_current ? 1.0 : 0.6);
        }
    }

    QList<QWidget*> m_pages;
    int m_current = 0;
    bool m_dragging = false;
    qreal m_dragStart = 0;
    qreal m_dragOffset = 0;
};

// Lets a tall picture scroll vertically; horizontal scrolling is off because the picture is scaled
// to the width.
QScrollArea* scrolling(QWidget* content) {
    auto* scroll = new QScrollArea;
    scroll->setWidgetResizable(true);
    scroll->setFrameShape(QFrame::NoFrame);
    scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    scroll->setVerticalScrollBarPolicy(Qt::ScrollBarAsNeeded);
    scroll->setWidget(content);
    // The card shows through around the picture.
    scroll->viewport()->setAutoFillBackground(false);
    content->setAutoFillBackground(false);
    return scroll;
}

} // namespace

ObservationReviewSheet::ObservationReviewSheet(ObservationReviewModel* model, QWidget* parent)
    : QWidget(parent), m_model(model) {
    Q_ASSERT(model);
    setObjectName(QStringLiteral("observationConfirmer"));
    auto* outer = new QVBoxLayout(this);
    outer->setContentsMargins(0, 0, 0, 0);
    m_stack = new QStackedWidget(this);
    outer->addWidget(m_stack);

    auto* review = new QWidget(m_stack);
    review->setObjectName(QStringLiteral("reviewPage"));
    review->setAttribute(Qt::WA_StyledBackground);
    // The page background and the rounded cards take named palette colours.
    review->setStyleSheet(QStringLiteral("#reviewPage { background: %1; }"
                                         "#pageCard { background: %2; border-radius: 12px; }")
                              .arg(Palette::color(QStringLiteral("ListBackground")).name(),
                                   Palette::color(QStringLiteral("UIBlockBackgroundInFront")).name()));
    auto* column = new QVBoxLayout(review);
    column->setContentsMargins(0, 0, 0, 0);
    auto* bar = new NavigationBar(review);
    m_cancel = bar->addLeadingButton(tr("Cancel"));
    m_cancel->setObjectName(QStringLiteral("cancelButton"));
    m_ok = bar->addTrailingButton(tr("Ok"), true);
    m_ok->setObjectName(QStringLiteral("okButton"));
    column->addWidget(bar);
    auto* pager = new Pager(review);
    // Every page is built up front, one per model page.
    for (int i = 0; i < model->pageCount(); ++i)
        pager->addPage(makePage(i));
    // Starts at the model's page; later moves come only through pageChanged.
    pager->setCurrent(model->page());
    pager->onPageRequested = [model](int index) { model->setPage(index); };
    column->addWidget(pager, 1);
    m_stack->addWidget(review);

    connect(m_cancel, &QPushButton::clicked, model, &ObservationReviewModel::cancel);
    connect(m_ok, &QPushButton::clicked, model, &ObservationReviewModel::ok);
    // Both buttons turn disabled once the model reports an answer.
    connect(model, &ObservationReviewModel::answeredChanged, this, &ObservationReviewSheet::updateButtons);
    connect(model, &ObservationReviewModel::pageChanged, pager, [pager, model] { pager->setCurrent(model->page()); });
    // A change of this counter repaints every picture view, which pulls its boxes from the model
    // again.
    connect(model, &ObservationReviewModel::forceUpdateCounterChanged, this, [this] {
        for (QWidget* view : findChildren<QWidget*>(QStringLiteral("pictureView")))
            view->update();
    });
}

QWidget* ObservationReviewSheet::makePage(int index) {
    auto* card = new QFrame;
    card->setObjectName(QStringLiteral("pageCard"));
    auto* layout = new QVBoxLayout(card);
    layout->setContentsMargins(8, 8, 8, 8);
    // A page past the end of the image list shows a null picture, which takes no height.
    const QImage source = index < m_model->imageList().size() ? m_model->imageList()[index] : QImage();
    if (m_model->isStyled(index)) {
        auto* tabs = new QTabWidget(card);
        tabs->setObjectName(QStringLiteral("styledTabs"));
        tabs->setDocumentMode(true);
        // The styled image gets no boxes; only the original has them.
        tabs->addTab(scrolling(pictureView(index, m_model->styledImage(index), false)), tr("Styled"));
        tabs->addTab(scrolling(pictureView(index, source, true)), tr("Original"));
        layout->addWidget(tabs);
    } else {
        layout->addWidget(scrolling(pictureView(index, source, true)));
    }
    return card;
}

QWidget* ObservationReviewSheet::pictureView(int page, const QImage& picture, bool withBoxes) {
    auto* view = new PictureView(picture);
    if (withBoxes) {
        // A weak pointer: a paint after the model is gone draws no boxes instead of touching it.
        QPointer<ObservationReviewModel> model = m_model;
        view->boxesFor = [model, page](const QSizeF& size) {
            return model ? ObservationReviewModel::boxes(model->observationsOf(page), model->confidenceThreshold(),
                                                              size)
                         : QList<ObservationBox>();
        };
        view->onBoxClicked = [this, page](const ObservationPtr& o) { openDetail(page, o); };
    }
    // Holds the picture this view shows, so each tab saves its own image.
    view->onContextMenu = [this, picture](const QPoint& at) {
        auto* menu = new QMenu(this);
        // The menu deletes itself once closed; popup returns at once.
        menu->setAttribute(Qt::WA_DeleteOnClose);
        connect(menu->addAction(tr("Save to Photo Libray")), &QAction::triggered, this,
                [this, picture] { saveToPhotoLibrary(picture); });
        connect(menu->addAction(tr("Save to Files")), &QAction::triggered, this,
                [this, picture] { saveToFiles(picture); });
        menu->popup(at);
    };
    return view;
}

void ObservationReviewSheet::openDetail(int page, const ObservationPtr& observation) {
    // One detail at a time: a box click while one is open is ignored.
    if (!observation || m_detail)
        return;
    // Text lines are edited in place but not written back or redrawn.
    const bool writesBack = observation->kind() == Observation::Kind::recognizedObject;
    QPointer<ObservationReviewModel> model = m_model;
    auto* detailModel = new ObservationDetailModel(
        observation,
        [model, page, writesBack](const ObservationPtr& saved) {
            if (writesBack && model)
                model->writeBack(page, saved);
        });
    m_detail = new ObservationDetailView(detailModel, m_stack);
    // Parented to the view, the detail model goes away when closeDetail deletes the view.
    detailModel->setParent(m_detail);
    connect(static_cast<ObservationDetailView*>(m_detail), &ObservationDetailView::closed, this,
            &ObservationReviewSheet::closeDetail, Qt::QueuedConnection);
    m_stack->addWidget(m_detail);
    m_stack->setCurrentWidget(m_detail);
}

// Backs out one level: the detail first, then cancels the review unless it is already answered.
void ObservationReviewSheet::escape() {
    if (m_detail)
        closeDetail();
    else if (!m_model->isAnswered())
        m_model->cancel();
}

void ObservationReviewSheet::closeDetail() {
    if (!m_detail)
        return;
    // Shows the review page again before the detail leaves the stack.
    m_stack->setCurrentIndex(0);
    m_stack->removeWidget(m_detail);
    m_detail->deleteLater();
    m_detail = nullptr;
}

void ObservationReviewSheet::saveToPhotoLibrary(const QImage& picture) { m_model->saveToPhotoLibrary(picture); }

void ObservationReviewSheet::saveToFiles(const QImage& picture) {
    // While a folder picker is open, another Save to Files is ignored.
    if (m_isSavePanelPresented)
        return;
    if (!m_folderPicker) {
        // Without a folder picker, the model gets an empty folder list.
        m_model->saveToFiles({}, picture);
        return;
    }
    m_isSavePanelPresented = true;
    // The picker may answer after the sheet is gone; the guarded pointer then drops the answer.
    // The flag is reset only when an answer comes.
    QPointer<ObservationReviewSheet> self(this);
    m_folderPicker(this, [self, picture](const QList<QUrl>& folders) {
        if (!self)
            return;
        self->m_isSavePanelPresented = false;
        self->m_model->saveToFiles(folders, picture);
    });
}

void ObservationReviewSheet::updateButtons() {
    // Enabled only while the model has no answer.
    m_cancel->setEnabled(!m_model->isAnswered());
    m_ok->setEnabled(!m_model->isAnswered());
}

} // namespace quillmarsh
