/*
 * Shows one block's error as a red-bordered banner: a warning triangle beside a word-wrapped,
 * selectable plain-text label. The constructor sets the text once, from message(). applyColours
 * redraws the triangle at the font's height and recolours the text; it runs at construction and on
 * each palette or font change. applyAlignment chooses between centring and leading alignment after
 * each colour update and each resize.
 */
#include "editor/ErrorMessageBlock.h"

#include "ui/IconMap.h"
#include "ui/Palette.h"

#include <QEvent>
#include <QHBoxLayout>
#include <QLabel>
#include <QPainter>

namespace quillmarsh {

namespace {

// A mismatched-expression message is shown as it is; every other static case gets the
// "SyntaxError: " prefix.
QString staticText(const StaticAnalysisError& e) {
    if (e.errorCase() == StaticAnalysisError::Case::misMatchedExpression)
        return e.message();
    return QStringLiteral("SyntaxError: ") + e.message();
}

// Some cases pass the message through tr() as %1, and others append it to an untranslated prefix.
// Three cases drop the message entirely.
QString evaluationText(const EvaluationError& e) {
    using C = EvaluationError::Case;
    const QString m = e.message();
    switch (e.errorCase()) {
    case C::notImplemented: return ErrorMessageBlock::tr("some needed function is not implemented");
    case C::notFoundInContext: return QStringLiteral("missing sth in context: ") + m;
    case C::invalidExpression: return QStringLiteral("expression is invalid because of: ") + m;
    case C::invalidConversion: return ErrorMessageBlock::tr("conversion failed");
    case C::missingAttribute: return QStringLiteral("missing attribute: ") + m;
    case C::mismatchInput: return QStringLiteral("mismatched input: ") + m;
    case C::mismatchOutput: return QStringLiteral("mismatched output: ") + m;
    case C::resourceNotFound: return QStringLiteral("cannot find resource: ") + m;
    case C::cachingFailure: return ErrorMessageBlock::tr("caching failed: %1").arg(m);
    case C::networkFailure: return ErrorMessageBlock::tr("network error: %1").arg(m);
    case C::unknownError: return QStringLiteral("found unknown error: ") + m;
    case C::userCancel: return ErrorMessageBlock::tr("user cancel: %1").arg(m);
    case C::highMemoryUsage: return QStringLiteral("memory error: ") + m;
    case C::cgImageRetrievalFailure: return ErrorMessageBlock::tr("image retrival failure");
    }
    // Reached only when errorCase() holds a value outside the listed enumerators, since every
    // listed case returns.
    return ErrorMessageBlock::tr("Unexpected Error");
}

} // namespace

ErrorMessageBlock::ErrorMessageBlock(std::optional<StaticAnalysisError> staticError,
                                     std::optional<EvaluationError> evaluationError, QWidget* parent)
    : QWidget(parent), m_symbol(new QLabel(this)), m_text(new QLabel(this)) {
    auto* row = new QHBoxLayout(this);
    row->setContentsMargins(12, 10, 12, 10);
    row->setSpacing(8);
    m_text->setText(message(staticError, evaluationError));
    m_text->setWordWrap(true);
    // Plain text, so any markup-like characters in a message are shown literally.
    m_text->setTextFormat(Qt::PlainText);
    m_text->setTextInteractionFlags(Qt::TextSelectableByMouse);
    m_text->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Preferred);
    row->addWidget(m_symbol, 0, Qt::AlignVCenter);
    row->addWidget(m_text, 1);
    applyColours();
}

QString ErrorMessageBlock::message(const std::optional<StaticAnalysisError>& staticError,
                                   const std::optional<EvaluationError>& evaluationError) {
    // When both errors are present, the run-time error is not shown.
    if (staticError)
        return staticText(*staticError);
    if (evaluationError)
        return evaluationText(*evaluationError);
    return tr("Unexpected Error");
}

QString ErrorMessageBlock::text() const {
    return m_text->text();
}

void ErrorMessageBlock::applyColours() {
    const QColor red = Palette::color(QStringLiteral("red"));
    // The icon is one line height plus 2; for example, a 16-pixel line gives an 18-pixel icon.
    // Passing the device pixel ratio keeps it sharp on high-density screens.
    const int size = fontMetrics().height() + 2;
    m_symbol->setPixmap(IconMap::pixmap(QStringLiteral("exclamationmark.triangle.fill"), size, red, devicePixelRatioF()));
    QPalette p = m_text->palette();
    p.setColor(QPalette::WindowText, red);
    m_text->setPalette(p);
    applyAlignment();
}

void ErrorMessageBlock::applyAlignment() {
    // A short text is centred; once it wraps, its lines start at the leading edge.
    const bool wraps = m_text->fontMetrics().horizontalAdvance(m_text->text()) > m_text->width();
    m_text->setAlignment((wraps ? Qt::AlignLeading : Qt::AlignHCenter) | Qt::AlignVCenter);
}

void ErrorMessageBlock::changeEvent(QEvent* event) {
    // Handled before the base call, so the icon size and the red text follow the new palette or
    // font.
    if (event->type() == QEvent::PaletteChange || event->type() == QEvent::FontChange)
        applyColours();
    QWidget::changeEvent(event);
}

void ErrorMessageBlock::resizeEvent(QResizeEvent* event) {
    QWidget::resizeEvent(event);
    applyAlignment();
}

void ErrorMessageBlock::paintEvent(QPaintEvent*) {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    p.setPen(QPen(Palette::color(QStringLiteral("red")), 2));
    p.setBrush(Qt::NoBrush);
    // The 2-point pen is inset by one point so the whole stroke stays inside the widget.
    p.drawRoundedRect(QRectF(rect()).adjusted(1, 1, -1, -1), 5, 5);
}

} // namespace quillmarsh
