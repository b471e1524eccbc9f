/*
 * Tests for the drawing canvas and the drawing sheet built around it. Canvas wraps a 600 x 600
 * DrawingCanvas and drives it with simulated mouse drags; the tests then check its strokes, its
 * drawingDidChange count and the pixels of snapshotImage. Sheet builds a DrawViewModel whose
 * callback appends each (image, error) pair to results, plus a DrawView shown on screen. The sheet
 * tests click the view's named buttons and pick entries from the menus they open. OneShotChooser
 * is installed as the shared FileChooser so that imports get a fixed file list without a dialog,
 * and Sheet's destructor removes it again.
 */
#include "sheets/DrawView.h"
#include "sheets/DrawingCanvas.h"
#include "sheets/FileChooser.h"

#include <QApplication>
#include <QMenu>
#include <QPushButton>
#include <QSignalSpy>
#include <QTabletEvent>
#include <QTemporaryDir>
#include <QTest>
#include <gtest/gtest.h>

using namespace quillmarsh;

namespace {

// A canvas of exactly 600 x 600 points with the given tool.
struct Canvas {
    // The fixed size makes every snapshot 600 x 600, and all the pixel coordinates in these tests
    // rely on it.
    explicit Canvas(DrawingTool tool = {}) {
        canvas.setFixedSize(600, 600);
        canvas.setTool(tool);
        canvas.show();
    }
    // Press at the first point, move through every point (the first one included), release at the
    // last; points must not be empty.
    void drag(const QList<QPoint>& points) {
        QTest::mousePress(&canvas, Qt::LeftButton, {}, points.first());
        for (const QPoint& p : points)
            QTest::mouseMove(&canvas, p);
        QTest::mouseRelease(&canvas, Qt::LeftButton, {}, points.last());
    }
    // Keeps the ink settings of the current tool and changes only the active tool and the eraser
    // type.
    void use(ActiveTool active, EraserType eraser = EraserType::bitmap) {
        DrawingTool tool = canvas.tool();
        tool.activeTool = active;
        tool.eraserType = eraser;
        canvas.setTool(tool);
    }
    // Alpha of the snapshot pixel, from 0 (transparent) to 255 (opaque).
    int alphaAt(int x, int y) const { return qAlpha(canvas.snapshotImage().pixel(x, y)); }

    DrawingCanvas canvas;
};

// Red, 10 points wide, pen ink by default; every other field keeps DrawingTool's default.
DrawingTool pen(QColor color = Qt::red, qreal width = 10, InkType type = InkType::pen) {
    DrawingTool tool;
    tool.inkType = type;
    tool.color = color;
    tool.width = width;
    return tool;
}

QImage solid(QSize size, QColor color) {
    QImage image(size, QImage::Format_ARGB32);
    image.fill(color);
    return image;
}

// The five zeros are x and y tilt, tangential pressure, rotation and z. A release carries no
// buttons, while press and move carry the left one. sendEvent delivers synchronously, so the
// canvas has handled the event by the time this returns.
void sendTablet(QWidget* target, QEvent::Type type, QPointF at, qreal pressure) {
    const QPointF global = target->mapToGlobal(at);
    QTabletEvent event(type, QPointingDevice::primaryPointingDevice(), at, global, pressure, 0, 0, 0, 0, 0, {},
                       type == QEvent::TabletRelease ? Qt::NoButton : Qt::LeftButton,
                       type == QEvent::TabletRelease ? Qt::NoButton : Qt::LeftButton);
    QApplication::sendEvent(target, &event);
}

} // namespace

// A horizontal stroke at y = 300. Pixel (300, 100) lies well off it and stays transparent.
TEST(DrawingCanvas, InkStrokeDrawnByMouseLandsOnATransparentField) {
    Canvas c(pen());
    QSignalSpy changed(&c.canvas, &DrawingCanvas::drawingDidChange);
    c.drag({{100, 300}, {300, 300}, {500, 300}});
    EXPECT_EQ(c.canvas.drawing().strokes().size(), 1);
    EXPECT_EQ(changed.count(), 1);
    const QImage shot = c.canvas.snapshotImage();
    EXPECT_EQ(shot.size(), QSize(600, 600));
    EXPECT_EQ(QColor(shot.pixel(300, 300)), QColor(Qt::red));
    EXPECT_EQ(qAlpha(shot.pixel(300, 100)), 0);
}

TEST(DrawingCanvas, EachInkLaysItsOwnOpacity) {
    struct Case {
        InkType type;
        QColor color;
        int alpha;
    };
    // A pen takes its colour's own alpha (255 or 128). A pencil lays about 217 and a marker about
    // 128, whatever the colour's alpha; the check allows a difference of 2.
    const Case cases[] = {{InkType::pen, QColor(0, 0, 255), 255},
                          {InkType::pen, QColor(0, 0, 255, 128), 128},
                          {InkType::pencil, QColor(0, 0, 255), 217},
                          {InkType::marker, QColor(0, 0, 255), 128}};
    for (const Case& k : cases) {
        Canvas c(pen(k.color, 20, k.type));
        c.drag({{100, 300}, {500, 300}});
        EXPECT_NEAR(c.alphaAt(300, 300), k.alpha, 2) << int(k.type);
    }
}

TEST(DrawingCanvas, TabletPressureThinsTheLine) {
    for (qreal pressure : {1.0, 0.2}) {
        Canvas c(pen(Qt::black, 20));
        sendTablet(&c.canvas, QEvent::TabletPress, {100, 300}, pressure);
        sendTablet(&c.canvas, QEvent::TabletMove, {300, 300}, pressure);
        sendTablet(&c.canvas, QEvent::TabletMove, {500, 300}, pressure);
        sendTablet(&c.canvas, QEvent::TabletRelease, {500, 300}, pressure);
        ASSERT_EQ(c.canvas.drawing().strokes().size(), 1);
        // Each point keeps the pressure of its tablet event; index 1 holds the first move.
        EXPECT_EQ(c.canvas.drawing().strokes()[0].points[1].pressure, pressure);
        // Full pressure is 20 points wide, a light touch 4.
        EXPECT_EQ(c.alphaAt(300, 307) > 200, pressure == 1.0) << pressure;
        // Pixel (300, 307) lies seven points below the line's centre: a 20-wide stroke (half-width
        // 10) covers it, a 4-wide one (half-width 2) does not. The centre row is covered at both
        // pressures.
        EXPECT_GT(c.alphaAt(300, 300), 200);
    }
}

// A vertical erase across x = 300 clears pixels but keeps the single stroke; x = 150 and x = 450,
// far from the cut, stay fully opaque.
TEST(DrawingCanvas, BitmapEraserCutsOnlyWhereItPasses) {
    Canvas c(pen(Qt::black, 20));
    c.drag({{100, 300}, {500, 300}});
    c.use(ActiveTool::eraser, EraserType::bitmap);
    c.drag({{300, 200}, {300, 400}});
    EXPECT_EQ(c.canvas.drawing().strokes().size(), 1);
    EXPECT_EQ(c.alphaAt(300, 300), 0);
    EXPECT_EQ(c.alphaAt(150, 300), 255);
    EXPECT_EQ(c.alphaAt(450, 300), 255);
}

// Strokes at y = 100 and y = 400. Erasing across the first removes the whole stroke, so even (450,
// 100) goes transparent. The spy is attached after drawing, so it counts only erases, and the
// erase that empties the drawing adds no signal.
TEST(DrawingCanvas, VectorEraserRemovesWholeStrokesAndAnEmptyDrawingIsNoChange) {
    Canvas c(pen(Qt::black, 10));
    c.drag({{100, 100}, {500, 100}});
    c.drag({{100, 400}, {500, 400}});
    c.use(ActiveTool::eraser, EraserType::vector);
    QSignalSpy changed(&c.canvas, &DrawingCanvas::drawingDidChange);
    c.drag({{300, 50}, {300, 150}});
    ASSERT_EQ(c.canvas.drawing().strokes().size(), 1);
    EXPECT_EQ(c.alphaAt(450, 100), 0);
    EXPECT_EQ(c.alphaAt(450, 400), 255);
    EXPECT_EQ(changed.count(), 1);
    c.drag({{300, 350}, {300, 450}});
    EXPECT_TRUE(c.canvas.drawing().isEmpty());
    EXPECT_EQ(changed.count(), 1);
}

// The lasso path from (50, 50) to (250, 150) encloses only stroke 0 at y = 100. The drag from
// (150, 100) to (150, 250) starts inside the selection and moves it by (0, 150), so the old row
// clears and y = 250 fills.
TEST(DrawingCanvas, LassoSelectsStrokesAndADragInsideMovesThem) {
    Canvas c(pen(Qt::black, 10));
    c.drag({{100, 100}, {200, 100}});
    c.drag({{100, 400}, {200, 400}});
    c.use(ActiveTool::lasso);
    c.drag({{50, 50}, {250, 50}, {250, 150}, {50, 150}, {50, 50}});
    EXPECT_EQ(c.canvas.selection(), QSet<int>{0});
    c.drag({{150, 100}, {150, 180}, {150, 250}});
    EXPECT_EQ(c.alphaAt(150, 100), 0);
    EXPECT_EQ(c.alphaAt(150, 250), 255);
    EXPECT_EQ(c.alphaAt(150, 400), 255); // the unselected stroke stays
    // A press outside the selection starts a new lasso and drops the selection.
    c.drag({{500, 500}, {550, 550}});
    EXPECT_TRUE(c.canvas.selection().isEmpty());
}

// The 900 x 450 picture is scaled to 600 x 300 and centred, so it covers rows 150 to 450. Rows 100
// and 500 fall in the bands, rows 200 and 440 inside the picture.
TEST(DrawingCanvas, WideBackgroundIsFittedBetweenTransparentBands) {
    Canvas c(pen(Qt::red, 10));
    c.canvas.setBackground(solid({900, 450}, Qt::blue));
    c.drag({{100, 300}, {500, 300}});
    const QImage shot = c.canvas.snapshotImage();
    ASSERT_EQ(shot.size(), QSize(600, 600));
    EXPECT_EQ(qAlpha(shot.pixel(300, 100)), 0);  // band above: picture is 600 x 300, centred
    EXPECT_EQ(qAlpha(shot.pixel(300, 500)), 0);  // band below
    EXPECT_EQ(QColor(shot.pixel(50, 200)), QColor(Qt::blue));
    EXPECT_EQ(QColor(shot.pixel(50, 440)), QColor(Qt::blue));
    EXPECT_EQ(QColor(shot.pixel(300, 300)), QColor(Qt::red)); // ink over the picture
}

// After the red ink at (300, 300) is erased, the blue background shows through there.
TEST(DrawingCanvas, BitmapEraserLeavesTheBackgroundAlone) {
    Canvas c(pen(Qt::red, 20));
    c.canvas.setBackground(solid({600, 600}, Qt::blue));
    c.drag({{100, 300}, {500, 300}});
    c.use(ActiveTool::eraser);
    c.drag({{300, 200}, {300, 400}});
    EXPECT_EQ(QColor(c.canvas.snapshotImage().pixel(300, 300)), QColor(Qt::blue));
}

namespace {

// chooseImageFiles counts its calls and hands over files at once. The default empty list is what
// the first import in the test below gets. chooseFolder always answers with no URLs.
class OneShotChooser : public FileChooser {
public:
    QStringList files;
    int asked = 0;
    void chooseImageFiles(QWidget*, const QString&, std::function<void(QStringList)> done) override {
        ++asked;
        done(files);
    }
    void chooseFolder(QWidget*, std::function<void(QList<QUrl>)> done) override { done({}); }
};

struct Sheet {
    explicit Sheet(QImage background = {}) {
        DrawViewModel::Options options;
        options.background = background;
        // The callback captures this, so every result lands on the Sheet that built the model.
        model = new DrawViewModel(options, [this](std::optional<QImage> image, std::optional<EvaluationError> error) {
            results.append({image, error});
        });
        view = new DrawView(model);
        // Showing the view matters, because visibleToolControls relies on isVisible.
        view->resize(900, 800);
        view->show();
    }
    // The view is deleted before the model it was given, and the shared chooser is cleared so that
    // later tests do not see this test's OneShotChooser.
    ~Sheet() {
        delete view;
        delete model;
        FileChooser::setShared(nullptr);
    }
    QPushButton* button(const char* name) { return view->findChild<QPushButton*>(QLatin1String(name)); }
    // Opens a tool dialog and picks a choice, as the user would.
    void choose(const char* buttonName, const QString& choice) {
        // The click is expected to open a QMenu as the active popup. A failed ASSERT here returns
        // from choose only; the test itself carries on.
        QTest::mouseClick(button(buttonName), Qt::LeftButton);
        auto* menu = qobject_cast<QMenu*>(QApplication::activePopupWidget());
        ASSERT_TRUE(menu) << buttonName;
        for (QAction* action : menu->actions())
            if (action->text() == choice) {
                // The menu is closed after triggering, so the next choose finds its own popup.
                action->trigger();
                menu->close();
                return;
            }
        FAIL() << "no choice " << choice.toStdString();
    }
    QStringList visibleToolControls() {
        QStringList names;
        // Names come back in this fixed order, and only those whose button is visible.
        for (const char* name : {"toolButton", "inkTypeButton", "sizeButton", "colorButton", "eraserTypeButton"})
            if (button(name)->isVisible())
                names << QLatin1String(name);
        return names;
    }

    DrawViewModel* model;
    DrawView* view;
    QList<std::pair<std::optional<QImage>, std::optional<EvaluationError>>> results;
};

} // namespace

TEST(DrawingSheet, StartsWithAGrayPencilTenPointsWide) {
    Sheet s;
    const DrawingTool& tool = s.view->canvas()->tool();
    EXPECT_EQ(tool.activeTool, ActiveTool::ink);
    EXPECT_EQ(tool.inkType, InkType::pencil);
    EXPECT_EQ(tool.color, QColor(Qt::gray));
    EXPECT_EQ(tool.width, 10);
    EXPECT_EQ(tool.eraserType, EraserType::bitmap);
}

// Ink shows four controls, the eraser shows the tool and eraser-type buttons, and the lasso shows
// the tool button alone. Going back to Ink restores the 50-point width and the Marker picked
// before the switch.
TEST(DrawingSheet, ToolRowFollowsTheToolAndInkSettingsSurviveAnEraser) {
    Sheet s;
    EXPECT_EQ(s.visibleToolControls(),
              (QStringList{"toolButton", "inkTypeButton", "sizeButton", "colorButton"}));
    s.choose("sizeButton", "50");
    s.choose("inkTypeButton", "Marker");
    s.choose("toolButton", "Eraser");
    EXPECT_EQ(s.visibleToolControls(), (QStringList{"toolButton", "eraserTypeButton"}));
    s.choose("eraserTypeButton", "Vector");
    EXPECT_EQ(s.view->canvas()->tool().eraserType, EraserType::vector);
    s.choose("toolButton", "Lasso");
    EXPECT_EQ(s.visibleToolControls(), QStringList{"toolButton"});
    EXPECT_EQ(s.view->canvas()->tool().activeTool, ActiveTool::lasso);
    s.choose("toolButton", "Ink");
    EXPECT_EQ(s.view->canvas()->tool().width, 50);
    EXPECT_EQ(s.view->canvas()->tool().inkType, InkType::marker);
}

// The background is 900 x 450, yet the saved image matches the canvas widget's size at a device
// pixel ratio of 1.
TEST(DrawingSheet, SaveDeliversTheCanvasAtOnePixelPerPointEachTime) {
    Sheet s(solid({900, 450}, Qt::blue));
    const QSize canvasSize = s.view->canvas()->size();
    QTest::mouseClick(s.button("saveButton"), Qt::LeftButton);
    QTest::mouseClick(s.button("saveButton"), Qt::LeftButton);
    ASSERT_EQ(s.results.size(), 2); // the presenter keeps only the first
    ASSERT_TRUE(s.results[0].first);
    EXPECT_FALSE(s.results[0].second);
    EXPECT_EQ(s.results[0].first->size(), canvasSize);
    EXPECT_EQ(s.results[0].first->devicePixelRatio(), 1.0);
}

// Closing delivers no image, only a userCancel error.
TEST(DrawingSheet, CloseGivesTheRequestUp) {
    Sheet s;
    QTest::mouseClick(s.button("closeButton"), Qt::LeftButton);
    ASSERT_EQ(s.results.size(), 1);
    EXPECT_FALSE(s.results[0].first);
    EXPECT_EQ(s.results[0].second->fullDescription(), QStringLiteral("userCancel(\"user canceled\")"));
}

TEST(DrawingSheet, ClearRemovesStrokesAndBackground) {
    Sheet s(solid({100, 100}, Qt::blue));
    auto* canvas = s.view->canvas();
    // A press and a release with no move between them still make a stroke here.
    QTest::mousePress(canvas, Qt::LeftButton, {}, {50, 50});
    QTest::mouseRelease(canvas, Qt::LeftButton, {}, {120, 120});
    ASSERT_FALSE(canvas->drawing().isEmpty());
    QTest::mouseClick(s.button("clearButton"), Qt::LeftButton);
    EXPECT_TRUE(canvas->drawing().isEmpty());
    EXPECT_TRUE(canvas->background().isNull());
    s.choose("sizeButton", "20"); // a later rebuild does not bring the picture back
    EXPECT_TRUE(canvas->background().isNull());
}

TEST(DrawingSheet, StrokesAndClearsUndoAndRedoByButtonAndShortcut) {
    Sheet s;
    auto* canvas = s.view->canvas();
    // The window must be active so that Ctrl+Z and Ctrl+Shift+Z reach the view.
    QApplication::setActiveWindow(s.view);
    ASSERT_TRUE(QTest::qWaitForWindowActive(s.view));
    // Each call adds one stroke from x = 40 to x = 200 along the given row.
    const auto stroke = [&](int y) {
        QTest::mousePress(canvas, Qt::LeftButton, {}, {40, y});
        QTest::mouseMove(canvas, {200, y});
        QTest::mouseRelease(canvas, Qt::LeftButton, {}, {200, y});
    };
    const auto strokes = [&] { return canvas->drawing().strokes().size(); };
    EXPECT_FALSE(s.button("undoButton")->isEnabled());
    EXPECT_FALSE(s.button("redoButton")->isEnabled());
    stroke(50);
    stroke(100);
    ASSERT_EQ(strokes(), 2);
    EXPECT_TRUE(s.button("undoButton")->isEnabled());

    QTest::keyClick(s.view, Qt::Key_Z, Qt::ControlModifier);
    EXPECT_EQ(strokes(), 1);
    QTest::mouseClick(s.button("undoButton"), Qt::LeftButton);
    EXPECT_EQ(strokes(), 0);
    EXPECT_FALSE(s.button("undoButton")->isEnabled());
    QTest::keyClick(s.view, Qt::Key_Z, Qt::ControlModifier | Qt::ShiftModifier);
    EXPECT_EQ(strokes(), 1);
    QTest::mouseClick(s.button("redoButton"), Qt::LeftButton);
    EXPECT_EQ(strokes(), 2);
    EXPECT_FALSE(s.button("redoButton")->isEnabled());

    QTest::mouseClick(s.button("clearButton"), Qt::LeftButton);
    EXPECT_EQ(strokes(), 0);
    QTest::mouseClick(s.button("undoButton"), Qt::LeftButton);
    EXPECT_EQ(strokes(), 2) << "a clear is one step";
    // Undoing the clear restores strokes 50 and 100; this second undo leaves only 50, and
    // stroke(150) then brings the count back to two.
    QTest::mouseClick(s.button("undoButton"), Qt::LeftButton);
    stroke(150); // a new edit drops what could be redone
    EXPECT_EQ(strokes(), 2);
    EXPECT_FALSE(s.button("redoButton")->isEnabled());

    s.choose("toolButton", "Eraser");
    s.choose("eraserTypeButton", "Vector");
    // The vertical erase at x = 120, from y = 20 to y = 200, crosses the remaining strokes at y =
    // 50 and y = 150.
    QTest::mousePress(canvas, Qt::LeftButton, {}, {120, 20});
    QTest::mouseMove(canvas, {120, 200});
    QTest::mouseRelease(canvas, Qt::LeftButton, {}, {120, 200});
    EXPECT_EQ(strokes(), 0);
    QTest::mouseClick(s.button("undoButton"), Qt::LeftButton);
    EXPECT_EQ(strokes(), 2) << "a vector erase of two strokes is one step";
}

TEST(DrawingSheet, ImportReplacesTheBackgroundAndACancelledImportChangesNothing) {
    Sheet s(solid({100, 100}, Qt::blue));
    auto chooser = std::make_shared<OneShotChooser>();
    FileChooser::setShared(chooser);
    // With the empty list, the chooser is asked once and the blue background stays. No result is
    // delivered, because an import does not end the sheet.
    QTest::mouseClick(s.button("importButton"), Qt::LeftButton);
    EXPECT_EQ(chooser->asked, 1);
    EXPECT_EQ(s.view->canvas()->background().pixelColor(0, 0), QColor(Qt::blue));
    EXPECT_TRUE(s.results.isEmpty());

    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("green.png"));
    ASSERT_TRUE(solid({40, 20}, Qt::green).save(path));
    chooser->files = {path};
    QTest::mouseClick(s.button("importButton"), Qt::LeftButton);
    // Polls for up to 5000 ms until the 40 x 20 green picture becomes the background.
    ASSERT_TRUE(QTest::qWaitFor([&] { return s.view->canvas()->background().size() == QSize(40, 20); }, 5000));
    EXPECT_EQ(s.view->canvas()->background().pixelColor(0, 0), QColor(Qt::green));
    EXPECT_TRUE(s.results.isEmpty());
}
