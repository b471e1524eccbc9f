#pragma once

#include "core/EvaluationError.h"
#include "document/Drawing.h"

#include <QImage>
#include <QObject>
#include <functional>
#include <optional>

namespace quillmarsh {

// The state of one drawing sheet: the tool settings, the background picture,
// which tool dialog is up, and the result callback.
class DrawViewModel : public QObject {
    Q_OBJECT
public:
    using SaveHandler = std::function<void(std::optional<QImage>, std::optional<EvaluationError>)>;

    struct Options {
        QImage background;
        InkType inkType = InkType::pencil;
        QColor color = Qt::gray;
        qreal size = 10;
        EraserType eraserType = EraserType::bitmap;
    };

    DrawViewModel(Options options, SaveHandler onSave, QObject* parent = nullptr);

    ActiveTool activeTool() const { return m_tool.activeTool; }
    InkType inkType() const { return m_tool.inkType; }
    QColor color() const { return m_tool.color; }
    qreal size() const { return m_tool.width; }
    EraserType eraserType() const { return m_tool.eraserType; }
    // What the canvas applies.
    const DrawingTool& currentTool() const { return m_tool; }
    QImage background() const { return m_background; }

    void setActiveTool(ActiveTool tool);
    void setInkType(InkType type);
    void setColor(const QColor& color);
    void setSize(qreal size);
    void setEraserType(EraserType type);

    // Hands the rendered canvas to the result callback.
    void save(const QImage& picture);
    // Gives the request up: userCancel "user canceled".
    void close();
    // The import of a background picture ended; a cancelled import changes
    // nothing, exactly one picture becomes the background.
    void importFinished(const std::optional<QList<QImage>>& pictures);
    // Drops the background; the view empties the canvas.
    void clear();

    static QString symbolName(ActiveTool tool);

signals:
    void toolChanged();
    void backgroundChanged();

private:
    void setTool(const std::function<void(DrawingTool&)>& change);

    DrawingTool m_tool;
    QImage m_background;
    SaveHandler m_onSave;
};

} // namespace quillmarsh
