/*
 * Supplies the text-recognition block's settings card, bound to a TextRecognitionSettingsModel. It
 * has a languages button whose text summarises the selection, a result-confirmer switch and a 0 to
 * 1 confidence row. One constructor builds the model from values; the other adopts a given model
 * and reparents it, so the card owns the model either way. build wires the widgets to the model's
 * setters, and the model's changed signal runs refresh, which rewrites the languages summary.
 */
#include "blocks/CardForTextRecognition.h"

#include "blocks/Card.h"
#include "blocks/FilterableMultiSelectorView.h"
#include "blocks/NumberRow.h"
#include "blocks/ToggleSwitch.h"
#include "ui/IconMap.h"
#include "ui/Palette.h"

#include <QFrame>
#include <QHBoxLayout>
#include <QLabel>
#include <QToolButton>

namespace quillmarsh {

CardForTextRecognition::CardForTextRecognition(bool showConfirmer, double confidenceThreshold,
                                               const QStringList& languages,
                                               TextRecognitionSettingsModel::EditDoneCallback editDoneCallback,
                                               QWidget* parent)
    : QWidget(parent), m_model(new TextRecognitionSettingsModel(showConfirmer, confidenceThreshold, languages,
                                                                std::move(editDoneCallback), this)) {
    build();
}

CardForTextRecognition::CardForTextRecognition(TextRecognitionSettingsModel* model, QWidget* parent)
    : QWidget(parent), m_model(model) {
    // Reparenting makes the card the model's owner; it is deleted with the card.
    model->setParent(this);
    build();
}

void CardForTextRecognition::build() {
    auto* body = new QWidget;
    auto* section = new QVBoxLayout(body);
    section->setContentsMargins(20, 10, 20, 20);

    auto* languagesRow = new QHBoxLayout;
    languagesRow->addWidget(new QLabel(tr("Languages")));
    m_languages = new QToolButton;
    m_languages->setAutoRaise(true);
    m_languages->setCursor(Qt::PointingHandCursor);
    m_languages->setToolButtonStyle(Qt::ToolButtonTextBesideIcon);
    // The chevron.right icon is drawn in gray while the text uses the secondary colour from the
    // style sheet.
    m_languages->setLayoutDirection(Qt::RightToLeft); // the chevron after the summary
    m_languages->setIcon(IconMap::icon(QStringLiteral("chevron.right"), Palette::color("gray")));
    m_languages->setToolTip(tr("Selected Languages"));
    m_languages->setStyleSheet(QStringLiteral("QToolButton { border: none; color: %1; }")
                                   .arg(Palette::color("SecondaryTextColor").name()));
    languagesRow->addWidget(m_languages, 1, Qt::AlignRight);
    section->addLayout(languagesRow);
    section->addWidget(Card::divider());

    auto* confirmerRow = new QHBoxLayout;
    confirmerRow->addWidget(new QLabel(tr("Result Confirmer")), 1);
    m_confirmer = new ToggleSwitch;
    // Initial values are set before the connects below, so they are not reported as edits.
    m_confirmer->setChecked(m_model->showConfirmer());
    m_confirmer->setAccessibleName(tr("Result Confirmer"));
    confirmerRow->addWidget(m_confirmer);
    section->addLayout(confirmerRow);
    section->addWidget(Card::divider());

    // Range 0 to 1 in steps of 0.01, not an integer.
    m_threshold = new NumberRow(tr("Confidence Threshold"), 0, 1, 0.01, false, m_model->confidenceThreshold());
    section->addWidget(m_threshold);

    Card::fill(this, QStringLiteral("gearshape"), tr("Model Configuration"),
                               tr("Additional Info about Model"), nullptr, body);

    connect(m_confirmer, &QAbstractButton::toggled, m_model, &TextRecognitionSettingsModel::setShowConfirmer);
    connect(m_threshold, &NumberRow::valueEdited, m_model, &TextRecognitionSettingsModel::setConfidenceThreshold);
    connect(m_model, &TextRecognitionSettingsModel::changed, this, &CardForTextRecognition::refresh);
    // The card does not show the selector itself. It emits the new page and its title, and the
    // receiver of pushRequested decides where to present it.
    connect(m_languages, &QToolButton::clicked, this, [this] {
        emit pushRequested(new FilterableMultiSelectorView(m_model->languageBinding()), tr("Languages"));
    });
    refresh();
}

// Runs on every model change; also called once at the end of build.
void CardForTextRecognition::refresh() {
    const QString summary = m_model->summaryText();
    // Cut to at most 220 px in the card's font with a trailing ellipsis; the full summary stays
    // available as the accessible name.
    m_languages->setText(fontMetrics().elidedText(summary, Qt::ElideRight, 220));
    m_languages->setAccessibleName(summary);
}

} // namespace quillmarsh
