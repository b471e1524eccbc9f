/*
 * Checks how StatusView maps each StatusState case to its label text, bar fill and spinner flag,
 * and how BackgroundProgressBar clamps its fill width. It also checks how a status sent through
 * ProcessingInfo's preload state reaches a view on screen. A send from another thread takes effect
 * only when the event loop runs, and a view destroyed while a send is still queued must not be
 * touched afterwards. A rendered view must show its spinner and its message over a full fill.
 */
#include "core/ProcessingInfo.h"
#include "ui/Palette.h"
#include "editor/StatusView.h"

#include <QTest>
#include <gtest/gtest.h>
#include <thread>

using namespace quillmarsh;

// Uncompressing and loading take a text argument that the label ignores. A failure shows the
// error's text form and, like ready, has no spinner.
TEST(StatusViewTest, TextAndFillForEachStatus) {
    struct Case {
        StatusState status;
        QString text;
        double fill;
        bool spinner;
    } cases[] = {
        {StatusState::ready(), "Ready", 0.0, false},
        {StatusState::downloading("model.mlmodel", 0.25), "model.mlmodel", 0.25, true},
        {StatusState::processing("compiling", 0.5), "compiling", 0.5, true},
        {StatusState::uncompressing("ignored"), "Uncompressing…", 0.0, true},
        {StatusState::loading("ignored"), "Loading…", 0.0, true},
        {StatusState::failed(EvaluationError::networkFailure("offline")), "networkFailure(\"offline\")", 0.0, false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(StatusView::text(c.status), c.text);
        EXPECT_EQ(StatusView::barValue(c.status), c.fill);
        EXPECT_EQ(StatusView::showsSpinner(c.status), c.spinner);
    }
    // The fraction is clamped to 0..1 before scaling: 2.0 and 1.0 both fill all 100 pixels, and
    // -1.0 fills none.
    EXPECT_EQ(BackgroundProgressBar::fillWidth(2.0, 100), 100);
    EXPECT_EQ(BackgroundProgressBar::fillWidth(1.0, 100), 100);
    EXPECT_EQ(BackgroundProgressBar::fillWidth(-1.0, 100), 0);
}

TEST(StatusViewTest, StatusFromAnotherThreadArrivesThroughTheEventLoop) {
    ProcessingInfo info;
    StatusView view(info);
    view.show();
    QCoreApplication::processEvents();
    EXPECT_EQ(view.status().state, StatusState::Case::ready);

    // The join ensures the send has finished before the next check, so an unchanged state shows
    // that delivery waits for the event loop.
    std::thread([&] { info.preloadState().send(StatusState::downloading("m", 0.5)); }).join();
    EXPECT_EQ(view.status().state, StatusState::Case::ready); // not before the event loop turns
    ASSERT_TRUE(QTest::qWaitFor([&] { return view.status().state == StatusState::Case::downloading; }));
    EXPECT_EQ(view.status().fraction, 0.5);
}

TEST(StatusViewTest, NothingArrivesAfterTheViewIsGone) {
    ProcessingInfo info;
    {
        StatusView view(info);
        view.show();
        info.preloadState().send(StatusState::loading("x")); // queued, view destroyed before delivery
    }
    // Reaching SUCCEED without a crash is the pass condition here.
    QCoreApplication::processEvents(); // must not touch the destroyed view
    info.preloadState().send(StatusState::ready());
    QCoreApplication::processEvents();
    SUCCEED();
}

TEST(StatusViewTest, TheFillStaysBehindTheSpinnerAndTheText) {
    ProcessingInfo info;
    StatusView view(info);
    view.resize(320, 30);
    view.show();
    info.preloadState().send(StatusState::downloading("Downloaded 0 resources, 1 remains", 1.0));
    ASSERT_TRUE(QTest::qWaitFor([&] { return view.status().state == StatusState::Case::downloading; }));
    // With fraction 1.0 the blue fill spans the whole width, so any pixel far from blue belongs to
    // something drawn on top of it.
    const QImage shot = view.grab().toImage();
    const QColor fill = Palette::color("blue");
    const auto differs = [&](QColor c) {
        // A pixel counts as drawn over the fill when its summed red, green and blue distance from
        // the palette blue exceeds 60.
        return std::abs(c.red() - fill.red()) + std::abs(c.green() - fill.green()) + std::abs(c.blue() - fill.blue()) > 60;
    };
    // Left: the spinner; right of it: the message. Both must show over the full fill.
    int spinner = 0, message = 0;
    for (int y = 0; y < shot.height(); ++y)
        for (int x = 0; x < shot.width(); ++x)
            if (differs(shot.pixelColor(x, y)))
                ++(x < 24 ? spinner : message);
    EXPECT_GT(spinner, 10);
    EXPECT_GT(message, 50);
}
