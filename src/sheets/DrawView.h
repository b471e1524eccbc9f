#pragma once

#include "document/DrawViewModel.h"

#include <QPointer>
#include <QWidget>

class QMenu;
class QPushButton;

namespace quillmarsh {

class DrawingCanvas;
class NavigationBar;

// The drawing sheet: the canvas over its background picture, a row of tool
// controls under it, and save, import, clear and close in the bar. Results
// go only through the model's onSave; the sheet never closes itself.
class DrawView : public QWidget {
    Q_OBJECT
public:
    explicit DrawView(DrawViewModel* model, QWidget* parent = nullptr);

    DrawViewModel* model() const { return m_model; }
    DrawingCanvas* canvas() const { return m_canvas; }

private:
    // Undo and Redo buttons in the bar, and their shortcuts (Ctrl+Z, Ctrl+Shift+Z).
    void addHistoryControls();
    void refreshTools();
    void openChoices(QPushButton* anchor, const QString& title,
                     const QList<std::pair<QString, std::function<void()>>>& choices);
    void chooseColor();
    void importPicture();
    QPushButton* toolRowButton(const QString& text, const char* name);

    QPointer<DrawViewModel> m_model;
    NavigationBar* m_bar;
    DrawingCanvas* m_canvas;
    QPushButton* m_toolButton;
    QPushButton* m_inkTypeButton;
    QPushButton* m_sizeButton;
    QPushButton* m_colorButton;
    QPushButton* m_eraserTypeButton;
    QList<QWidget*> m_inkSpacers;
    QWidget* m_eraserSpacer;
};

} // namespace quillmarsh
