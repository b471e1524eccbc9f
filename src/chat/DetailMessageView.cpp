#include "chat/DetailMessageView.h"

#include "ui/IconMap.h"
#include "ui/Palette.h"

#include <QClipboard>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QLabel>
#include <QLocale>
#include <QPushButton>
#include <QScrollArea>
#include <QVBoxLayout>

namespace quillmarsh {

namespace {

QLabel* selectableText(const QString& text) {
    auto* label = new QLabel;
    label->setTextFormat(Qt::PlainText);
    label->setText(text);
    label->setWordWrap(true);
    label->setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
    return label;
}

bool present(const std::optional<QString>& text) { return text && !text->isEmpty(); }

} // namespace

DetailMessageView::DetailMessageView(std::optional<QString> payloadBefore, std::optional<QString> payloadAfter,
                                     QString contentMessage, QDateTime sentDate, QWidget* parent)
    : QWidget(parent), m_payloadBefore(std::move(payloadBefore)), m_payloadAfter(std::move(payloadAfter)),
      m_contentMessage(std::move(contentMessage)), m_sentDate(std::move(sentDate)),
      m_copy(new QPushButton(IconMap::icon(QStringLiteral("doc.on.doc"), Palette::color(QStringLiteral("blue"))), tr("Copy"))) {
    setObjectName(QStringLiteral("detailMessageView"));
    auto* page = new QWidget;
    auto* form = new QVBoxLayout(page);
    form->setContentsMargins(20, 16, 20, 16);
    form->setSpacing(6);
    if (present(m_payloadBefore))
        addSection(form, tr("Payload Before"), selectableText(*m_payloadBefore));
    addSection(form, tr("Content"), selectableText(m_contentMessage));
    if (present(m_payloadAfter))
        addSection(form, tr("Payload After"), selectableText(*m_payloadAfter));

    auto* dateRow = new QWidget;
    auto* row = new QHBoxLayout(dateRow);
    row->setContentsMargins(0, 0, 0, 0);
    row->addWidget(new QLabel(tr("Date")));
    row->addStretch(1);
    auto* date = new QLabel(QLocale().toString(m_sentDate.toLocalTime(), QLocale::ShortFormat));
    date->setObjectName(QStringLiteral("detailDate"));
    row->addWidget(date);
    addSection(form, QString(), dateRow);

    m_copy->setObjectName(QStringLiteral("copyButton"));
    m_copy->setFlat(true);
    connect(m_copy, &QPushButton::clicked, this, &DetailMessageView::copy);
    auto* actions = new QWidget;
    auto* actionRow = new QHBoxLayout(actions);
    actionRow->setContentsMargins(0, 0, 0, 0);
    actionRow->addWidget(m_copy);
    actionRow->addStretch(1);
    addSection(form, tr("Actions"), actions);
    form->addStretch(1);

    auto* scroll = new QScrollArea(this);
    scroll->setWidget(page);
    scroll->setWidgetResizable(true);
    scroll->setFrameShape(QFrame::NoFrame);
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->addWidget(scroll);
}

void DetailMessageView::addSection(QVBoxLayout* form, const QString& title, QWidget* body) {
    m_sections << title;
    if (!title.isEmpty()) {
        auto* header = new QLabel(title.toUpper());
        QPalette gray = header->palette();
        gray.setColor(QPalette::WindowText, Palette::color(QStringLiteral("SecondaryTextColor")));
        header->setPalette(gray);
        form->addSpacing(10);
        form->addWidget(header);
    } else {
        form->addSpacing(16);
    }
    auto* card = new QFrame;
    card->setObjectName(QStringLiteral("detailSection"));
    card->setStyleSheet(QStringLiteral("#detailSection { background: %1; border-radius: 10px; }")
                            .arg(Palette::color(QStringLiteral("MessageBackgroundColor")).name()));
    auto* inside = new QVBoxLayout(card);
    inside->setContentsMargins(14, 10, 14, 10);
    inside->addWidget(body);
    form->addWidget(card);
}

QString DetailMessageView::copiedText() const {
    return m_payloadBefore.value_or(QString()) + QLatin1Char('\n') + m_contentMessage + QLatin1Char('\n') +
           m_payloadAfter.value_or(QString());
}

void DetailMessageView::copy() { QGuiApplication::clipboard()->setText(copiedText()); }

} // namespace quillmarsh
