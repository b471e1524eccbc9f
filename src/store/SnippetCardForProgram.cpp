#include "store/SnippetCardForProgram.h"

#include "ui/IconMap.h"
#include "ui/MarkdownView.h"
#include "ui/Palette.h"
#include "ui/SheetDialog.h"
#include "online/AuthenticationViewModel.h"
#include "online/AmpliyModelProgramViewModel.h"
#include "online/FutureCallbacks.h"
#include "store/DownloadButton.h"
#include "store/StoreWidgets.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QShowEvent>
#include <QTimer>
#include <QVBoxLayout>

namespace quillmarsh {

namespace {

QFont sizedFont(const QFont& base, int pixels, bool bold) {
    QFont font = base;
    font.setPixelSize(pixels);
    font.setBold(bold);
    return font;
}

} // namespace

SnippetCardForProgram::SnippetCardForProgram(const QuillMarshProgramResponseDataPayload& program, QWidget* parent)
    : QFrame(parent), m_program(program), m_title(new QLabel(this)), m_author(new QLabel(this)),
      m_description(new QLabel(this)), m_more(new QPushButton(tr("More"), this)),
      m_download(new DownloadButton(program.programTitle, program.programDownloadKey, false, this)),
      m_body(new QWidget(this)) {
    QColor tint = Palette::color("blue");
    tint.setAlphaF(0.1);
    setObjectName(QStringLiteral("programCard"));
    setStyleSheet(QStringLiteral("#programCard { background: rgba(%1,%2,%3,%4); border-radius: 10px; }")
                      .arg(tint.red())
                      .arg(tint.green())
                      .arg(tint.blue())
                      .arg(tint.alphaF()));

    const QColor primary = palette().color(QPalette::WindowText);
    auto* icon = new QLabel(m_body);
    icon->setPixmap(IconMap::pixmap(program.programIcon, 32, primary, devicePixelRatioF()));
    icon->setFixedSize(36, 36);
    m_title->setFont(sizedFont(font(), 18, true));
    m_title->setTextFormat(Qt::PlainText);
    auto* authorIcon = new QLabel(m_body);
    authorIcon->setPixmap(IconMap::pixmap(QStringLiteral("person.fill"), 14, primary, devicePixelRatioF()));
    m_author->setTextFormat(Qt::PlainText);
    auto* authorRow = new QHBoxLayout;
    authorRow->setSpacing(4);
    authorRow->addWidget(authorIcon);
    authorRow->addWidget(m_author, 1);
    auto* titles = new QVBoxLayout;
    titles->setSpacing(2);
    titles->addWidget(m_title);
    titles->addLayout(authorRow);
    auto* top = new QHBoxLayout;
    top->addWidget(icon, 0, Qt::AlignTop);
    top->addLayout(titles, 1);
    top->addWidget(m_download, 0, Qt::AlignVCenter);

    // Dates exactly as the store sends them.
    auto* dates = new QHBoxLayout;
    dates->addWidget(StoreWidgets::symbolLabel(QStringLiteral("calendar.badge.clock"), program.createAt, "gray", m_body), 1);
    dates->addWidget(
        StoreWidgets::symbolLabel(QStringLiteral("arrow.triangle.2.circlepath"), program.updateAt, "gray", m_body), 1);

    // The description box: three lines of plain text with "More" in its corner.
    auto* box = new QFrame(m_body);
    box->setObjectName(QStringLiteral("descriptionBox"));
    box->setStyleSheet(QStringLiteral("#descriptionBox { background: white; border-radius: 10px; }"));
    m_description->setParent(box);
    m_description->setTextFormat(Qt::PlainText);
    m_description->setWordWrap(true);
    m_description->setAlignment(Qt::AlignLeft | Qt::AlignTop);
    m_description->setFont(sizedFont(font(), 14, false));
    m_description->setStyleSheet(QStringLiteral("color: %1;").arg(Palette::color("gray", Palette::Scheme::light).name()));
    const int lineHeight = QFontMetrics(m_description->font()).lineSpacing();
    m_description->setFixedHeight(3 * lineHeight);
    m_more->setParent(box);
    m_more->setFont(sizedFont(font(), 14, true));
    m_more->setCursor(Qt::PointingHandCursor);
    m_more->setStyleSheet(QStringLiteral("QPushButton { background: white; color: %1; border: none; border-radius: 10px;"
                                         " padding: 10px 10px 10px 18px; }")
                              .arg(Palette::color("blue").name()));
    auto* boxLayout = new QGridLayout(box);
    boxLayout->setContentsMargins(10, 10, 10, 10);
    boxLayout->addWidget(m_description, 0, 0);
    boxLayout->addWidget(m_more, 0, 0, Qt::AlignRight | Qt::AlignBottom);
    connect(m_more, &QPushButton::clicked, this, [this] {
        QTimer::singleShot(0, this, [this] { setSheetType(SnippetCardForProgramType::markdownPreview); });
    });

    auto* column = new QVBoxLayout(m_body);
    column->setContentsMargins(10, 10, 10, 10);
    column->addLayout(top);
    column->addWidget(Palette::divider(m_body));
    column->addLayout(dates);
    column->addWidget(Palette::divider(m_body));
    column->addWidget(box);
    auto* outer = new QVBoxLayout(this);
    outer->setContentsMargins(0, 0, 0, 0);
    outer->addWidget(m_body);
    refreshTexts();
}

void SnippetCardForProgram::setBottomPadding(int points) {
    layout()->setContentsMargins(0, 0, 0, points);
}

QString SnippetCardForProgram::authorName() const {
    return m_user ? m_user->displayName : QStringLiteral("Anonymous");
}

void SnippetCardForProgram::showEvent(QShowEvent* event) {
    QFrame::showEvent(event);
    if (!event->spontaneous())
        fetchAuthor();
}

void SnippetCardForProgram::resizeEvent(QResizeEvent* event) {
    QFrame::resizeEvent(event);
    refreshTexts();
}

void SnippetCardForProgram::fetchAuthor() {
    QPointer<SnippetCardForProgram> self(this);
    // A failed lookup is dropped: the author stays as shown.
    onFinished(
        AmpliyModelProgramViewModel::shared().fetchUserProfile(m_program.programAuthor), this,
        [self](const QuillMarshUserPostResponseDataPayload& user) {
            if (!self)
                return;
            self->m_user = user;
            self->refreshTexts();
            emit self->userChanged();
        },
        [](std::exception_ptr) {});
}

void SnippetCardForProgram::refreshTexts() {
    const int textWidth = qMax(80, width() - 36 - m_download->sizeHint().width() - 60);
    StoreWidgets::setElidedText(m_title, m_program.programTitle, textWidth);
    StoreWidgets::setElidedText(m_author, authorName(), textWidth - 18);
    // Wrapped, and cut by the label's height of three lines.
    m_description->setText(m_program.programDescription.simplified());
}

void SnippetCardForProgram::setSheetType(std::optional<SnippetCardForProgramType> type) {
    if (type == m_sheetType)
        return;
    m_sheetType = type;
    if (!type) {
        if (m_sheet)
            m_sheet->close();
        return;
    }
    auto* sheet = new SheetDialog(this);
    sheet->setAttribute(Qt::WA_DeleteOnClose);
    auto* view = new MarkdownView(sheet);
    view->setMarkdownText(m_program.programDescription);
    view->document()->setDocumentMargin(20);
    sheet->setRootPage(view, QString());
    connect(sheet, &QDialog::finished, this, [this, sheet] {
        if (m_sheet == sheet || !m_sheet)
            m_sheetType = std::nullopt;
    });
    m_sheet = sheet;
    sheet->present();
}

} // namespace quillmarsh
