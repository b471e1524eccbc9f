/*
 * Holds one drawing sheet's tool settings and background picture, and reports its outcome through
 * the SaveHandler given at construction. Every tool setter goes through setTool, which edits the
 * shared DrawingTool and emits toolChanged. save and close answer the handler; importFinished and
 * clear replace the background and emit backgroundChanged.
 */
#include "document/DrawViewModel.h"

namespace quillmarsh {

DrawViewModel::DrawViewModel(Options options, SaveHandler onSave, QObject* parent)
    : QObject(parent), m_background(std::move(options.background)), m_onSave(std::move(onSave)) {
    // A sheet always opens on the ink tool, whatever the options say; the options' size becomes
    // the tool's width.
    m_tool.activeTool = ActiveTool::ink;
    m_tool.inkType = options.inkType;
    m_tool.color = options.color;
    m_tool.width = options.size;
    m_tool.eraserType = options.eraserType;
}

// Each setter funnels through here, so toolChanged fires once per call, even when the new value
// equals the old one.
void DrawViewModel::setTool(const std::function<void(DrawingTool&)>& change) {
    change(m_tool);
    emit toolChanged();
}

void DrawViewModel::setActiveTool(ActiveTool tool) {
    setTool([tool](DrawingTool& t) { t.activeTool = tool; });
}

void DrawViewModel::setInkType(InkType type) {
    setTool([type](DrawingTool& t) { t.inkType = type; });
}

void DrawViewModel::setColor(const QColor& color) {
    setTool([color](DrawingTool& t) { t.color = color; });
}

void DrawViewModel::setSize(qreal size) {
    setTool([size](DrawingTool& t) { t.width = size; });
}

void DrawViewModel::setEraserType(EraserType type) {
    setTool([type](DrawingTool& t) { t.eraserType = type; });
}

void DrawViewModel::save(const QImage& picture) {
    if (!m_onSave)
        return;
    // A canvas without area renders nothing: answered as neither picture nor error.
    m_onSave(picture.isNull() ? std::nullopt : std::optional<QImage>(picture), std::nullopt);
}

// Cancelling answers with no picture and a userCancel error; with no handler set, nothing happens.
void DrawViewModel::close() {
    if (m_onSave)
        m_onSave(std::nullopt, EvaluationError::userCancel(QStringLiteral("user canceled")));
}

// An absent list, an empty list or several pictures leave the background as it is and emit
// nothing; for example, three imported pictures are ignored.
void DrawViewModel::importFinished(const std::optional<QList<QImage>>& pictures) {
    if (!pictures || pictures->size() != 1)
        return;
    m_background = pictures->first();
    emit backgroundChanged();
}

void DrawViewModel::clear() {
    m_background = QImage();
    emit backgroundChanged();
}

// Gives each ActiveTool its symbol name; a value outside the three cases falls through to an empty
// string.
QString DrawViewModel::symbolName(ActiveTool tool) {
    switch (tool) {
    case ActiveTool::ink:
        return QStringLiteral("paintbrush.pointed");
    case ActiveTool::eraser:
        return QStringLiteral("eraser");
    case ActiveTool::lasso:
        return QStringLiteral("lasso");
    }
    return {};
}

} // namespace quillmarsh
