/*
 * Builds the settings card of a JavaScript block and ties it to the shared editor link and the
 * shared poller. The constructor lays the card out through Card::fill, then connects the link's
 * connection and compilation-result signals to refresh, the one place that decides which controls
 * show. showEvent starts the poller and hideEvent stops it, with m_listening keeping those calls
 * paired; the destructor stops it too if the card goes while still listening. startEditing sends
 * held code, or else the block's own pack, to the editor; saveChange hands held code to the
 * creator's callback, updates the card's copy and clears the poller's holdings.
 */
#include "link/CardForJavascript.h"

#include "blocks/BlockEditorView.h"
#include "blocks/Card.h"
#include "blocks/MarkdownHelpSheet.h"
#include "ui/SymbolButton.h"
#include "core/Logger.h"
#include "ui/Palette.h"
#include "link/ConnectionError.h"
#include "link/EditorLinkingButton.h"
#include "link/FutureResult.h"

#include <QComboBox>
#include <QCryptographicHash>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QVBoxLayout>

namespace quillmarsh {

namespace {

// Markdown that the help button's sheet renders.
const char* const helpText =
    "# How to Edit on VSCode\n\n1. install extension named 'QuillMarsh-IDE' on VSCode.\n2. click 'Connection QRCode' "
    "button of extension to display a QRCode.\n3. connect your iPhone to the same WiFi as your 'QuillMarsh-IDE' "
    "running device.\n4. tap 'connect' button on your iPhone to scan the QRCode.";

// An empty array counts as no data, just like an absent one: both read "Empty", and neither is
// sent as held code nor saved over the block's pack.
bool holdsBytes(const std::optional<QByteArray>& data) {
    return data && !data->isEmpty();
}

} // namespace

// The edit mode falls back to the editor mode when the expression has none, so the picker always
// has a matching entry to select.
CardForJavascript::CardForJavascript(Expression expression, EditDoneCallback editDoneCallback,
                                     ConnectionManager* connection, CardForJavascriptViewModel* logic,
                                     QWidget* parent)
    : QWidget(parent), m_connection(connection), m_expression(std::move(expression)),
      m_codeEditMode(m_expression.editMode.value_or(CodeEditMode::vscode)),
      m_editDoneCallback(std::move(editDoneCallback)), m_logic(logic) {
    auto* help = new QWidget;
    auto* helpRow = new QHBoxLayout(help);
    helpRow->setContentsMargins(0, 0, 10, 0);
    m_help = new SymbolButton(QStringLiteral("questionmark.circle.fill"), 32);
    m_help->setToolTip(tr("Help"));
    helpRow->addWidget(m_help);
    // Each click opens a new help sheet parented to the card, so Qt destroys any still open along
    // with the card.
    connect(m_help, &QToolButton::clicked, this,
            [this] { (new MarkdownHelpSheet(QString::fromUtf8(helpText), this))->open(); });

    Card::fill(this, QStringLiteral("chevron.left.forwardslash.chevron.right"), tr("Javascript Code"),
               tr("VSCode Editting Supported"), help, buildContent());
    // Both signals only make the card read the link again; refresh alone sets visibility, so the
    // order in which they arrive does not matter.
    connect(connection, &ConnectionManager::isConnectedChanged, this, &CardForJavascript::refresh);
    connect(connection, &ConnectionManager::compilationResultReadyChanged, this, &CardForJavascript::refresh);
    // Run once here so the controls match the link before the first signal arrives.
    refresh();
}

CardForJavascript::~CardForJavascript() {
    // stopListening also drops the shared poller's held code, so it is called only if this card's
    // showEvent started the poller.
    if (m_listening && m_logic)
        m_logic->stopListening();
}

QWidget* CardForJavascript::buildContent() {
    auto* content = new QWidget;
    auto* column = new QVBoxLayout(content);
    column->setContentsMargins(0, 10, 0, 20);

    auto* modeRow = new QHBoxLayout;
    modeRow->setContentsMargins(20, 0, 20, 0);
    modeRow->addWidget(Card::secondaryLabel(tr("Code Edit Mode")));
    m_modePicker = new QComboBox;
    m_modePicker->setAccessibleName(tr("Code Edit Mode"));
    m_modePicker->addItem(tr("Visual Studio Code"), static_cast<int>(CodeEditMode::vscode));
    m_modePicker->addItem(tr("In Place"), static_cast<int>(CodeEditMode::inPlace));
    // findData matches the int stored with each item; both enum values have an item, so a valid
    // mode always finds its row.
    m_modePicker->setCurrentIndex(m_modePicker->findData(static_cast<int>(m_codeEditMode)));
    // The card shows the mode; it never changes it.
    m_modePicker->setEnabled(false);
    modeRow->addWidget(m_modePicker, 1, Qt::AlignRight);
    column->addLayout(modeRow);

    auto* contentRow = new QHBoxLayout;
    contentRow->setContentsMargins(20, 0, 20, 0);
    contentRow->addWidget(Card::secondaryLabel(tr("Content")), 1);
    // The size comes from the expression given at construction; saveChange updates it when a new
    // non-empty pack is saved.
    m_packSize = Card::secondaryLabel(packSizeText(m_expression.codePack));
    contentRow->addWidget(m_packSize);
    column->addLayout(contentRow);

    auto* linkRowWidget = new QWidget;
    auto* linkRow = new QHBoxLayout(linkRowWidget);
    linkRow->setContentsMargins(12, 0, 12, 0);
    m_open = new QPushButton;
    m_open->setStyleSheet(QStringLiteral("QPushButton { text-align: left; padding: 6px 12px; border-radius: 6px;"
                                         " color: white; background: %1; }"
                                         " QPushButton:disabled { color: %2; background: %3; }")
                              .arg(Palette::color(QStringLiteral("blue")).name(),
                                   Palette::color(QStringLiteral("SecondaryTextColor")).name(),
                                   Palette::color(QStringLiteral("UIBlockBackgroundInBack")).name()));
    linkRow->addWidget(m_open, 1);
    // Shown only while the link reports a compilation result waiting on the editor side.
    m_indicator = new SymbolButton(QStringLiteral("arrow.down"), 22, nullptr, Palette::color(QStringLiteral("green")));
    m_indicator->setToolTip(tr("A compilation result is waiting"));
    linkRow->addWidget(m_indicator);
    m_saveChange = new QPushButton(tr("Save Change"));
    linkRow->addWidget(m_saveChange);
    // The linking button is shown only while the link is down (see refresh).
    m_linking = new EditorLinkingButton(m_connection);
    linkRow->addWidget(m_linking);
    // The same height whichever controls the row shows.
    linkRowWidget->setFixedHeight(m_linking->sizeHint().height());
    column->addWidget(linkRowWidget);

    // Pulled code becomes the block's runnable code: say what is about to be saved.
    m_review = Card::secondaryLabel(QString());
    m_review->setContentsMargins(12, 0, 12, 0);
    m_review->setTextInteractionFlags(Qt::TextSelectableByMouse);
    column->addWidget(m_review);

    connect(m_open, &QPushButton::clicked, this, &CardForJavascript::startEditing);
    connect(m_saveChange, &QPushButton::clicked, this, &CardForJavascript::saveChange);
    return content;
}

QString CardForJavascript::packSizeText(const std::optional<QByteArray>& pack) {
    // Example: a 1234-byte pack gives "1234 Bytes"; nullopt or an empty array gives "Empty".
    return holdsBytes(pack) ? QString::number(pack->size()) + QStringLiteral(" Bytes") : QStringLiteral("Empty");
}

QString CardForJavascript::reviewText(const std::optional<QByteArray>& code) {
    // Absent code is hashed as an empty array, so the text then reads 0 bytes.
    const QByteArray bytes = code.value_or(QByteArray());
    const QString digest =
        QString::fromLatin1(QCryptographicHash::hash(bytes, QCryptographicHash::Sha256).toHex().left(16));
    return tr("Pulled code: %1 bytes, SHA-256 %2…").arg(bytes.size()).arg(digest);
}

void CardForJavascript::refresh() {
    // A null link or poller reads as not connected, nothing ready and nothing held.
    const bool connected = m_connection && m_connection->isConnected();
    const bool ready = m_connection && m_connection->compilationResultReady();
    const bool held = m_logic && holdsBytes(m_logic->holdingCodePack());
    m_open->setText(connected ? tr("Open in VSCode") : tr("Not Connected"));
    m_open->setEnabled(connected);
    m_indicator->setVisible(ready);
    // Save and the review show only once a pulled result is held and the link no longer reports a
    // newer one; while one waits, the indicator shows instead. Example: ready false, held true
    // gives Save and review visible, indicator hidden.
    m_saveChange->setVisible(!ready && held);
    m_review->setVisible(!ready && held);
    // The text is rebuilt only when it is shown, so no hashing is done while the label is hidden.
    if (!ready && held)
        m_review->setText(reviewText(m_logic->holdingCode()));
    m_linking->setVisible(!connected);
}

void CardForJavascript::startEditing() {
    // Without a link there is nowhere to send the code; the call returns without logging.
    if (!m_connection)
        return;
    // Code pulled but not yet saved goes back instead of the block's own pack.
    const std::optional<QByteArray> held = m_logic ? m_logic->holdingCodePack() : std::nullopt;
    // Example: a held pack of 0 bytes falls back to the expression's pack, because holdsBytes
    // treats empty as none.
    const std::optional<QByteArray> pack = holdsBytes(held) ? held : m_expression.codePack;
    // Success needs no action here; a failure is only logged to the console with the error's bare
    // message.
    onResult(m_connection->startEdition(m_expression.id, pack), this, [] {}, [](std::exception_ptr error) {
        Logger(QStringLiteral("JSEdit"))
            .error("fail to start editting: " + linkErrorDescription(error),
                   {{QStringLiteral("showInConsole"), QStringLiteral("true")}});
    });
}

void CardForJavascript::saveChange() {
    // Without a poller nothing is held, so there is nothing to save or clear.
    if (!m_logic)
        return;
    // With no callback the held values are still cleared below, so Save then only discards them.
    if (m_editDoneCallback) {
        const std::optional<QByteArray> code = m_logic->holdingCode();
        const std::optional<QByteArray> pack = m_logic->holdingCodePack();
        m_editDoneCallback(m_codeEditMode, code, pack);
        // The block editor keeps this card while it stores the handed code into
        // the block: the card's copy follows, so that its size and the pack that
        // "Open" sends are the saved ones.
        if (holdsBytes(code))
            m_expression.code = code;
        // An empty pulled pack leaves the card's previous pack and size label as they were.
        if (holdsBytes(pack)) {
            m_expression.codePack = pack;
            m_packSize->setText(packSizeText(pack));
        }
    }
    // Clearing the shared holdings hides Save and the review on refresh and keeps a later Open
    // from resending this code instead of the block's pack.
    m_logic->setHoldingCode(std::nullopt);
    m_logic->setHoldingCodePack(std::nullopt);
    refresh();
}

void CardForJavascript::showEvent(QShowEvent* event) {
    QWidget::showEvent(event);
    // Guarded so repeated show events do not replace the poller's timer again.
    if (!m_listening && m_logic) {
        m_listening = true;
        m_logic->startListening();
    }
    refresh();
}

void CardForJavascript::hideEvent(QHideEvent* event) {
    QWidget::hideEvent(event);
    // Hiding stops polling and, through stopListening, drops held code that was not saved.
    if (m_listening && m_logic) {
        m_listening = false;
        m_logic->stopListening();
    }
}

void CardForJavascript::registerWithBlockEditor() {
    BlockEditorView::setJavascriptCardFactory(
        [](const Expression& expression, BlockEditorView::JavascriptEditCallback callback) -> QWidget* {
            // The card uses the shared link and poller and has no parent until the block editor
            // places it.
            return new CardForJavascript(expression, std::move(callback));
        });
}

} // namespace quillmarsh
