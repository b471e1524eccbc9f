// Side-by-side figures for the vision runtime:
//  (a) text recognition of 16 generated text pictures, next to the tesseract
//      command-line tool run on the same files one after another;
//  (b) detection on 32 pictures with a MobileNet-sized generated graph,
//      pictures per second at one thread and at all cores;
//  (c) how long after a stop the recognition of a 3000 x 3000 page of text
//      returns, stopped 1 s into it.
#include "TextPictures.h"
#include "vision/OnnxModelRunner.h"
#include "core/Continuation.h"
#include "vision/JobBatch.h"
#include "vision/OnnxModel.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFileInfo>
#include <QGuiApplication>
#include <QProcess>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QThread>
#include <QPainter>
#include <cstdio>
#include <thread>
#include <opencv2/core.hpp>

using namespace quillmarsh;
using quillmarsh::bench::textPicture;

namespace {

// Measures wall-clock time, converting the timer's nanoseconds to seconds; for example,
// 1,500,000,000 ns gives 1.5.
double seconds(const std::function<void()>& work) {
    QElapsedTimer timer;
    timer.start();
    work();
    return double(timer.nsecsElapsed()) / 1e9;
}

// The 16 pictures are saved as PNG files in a temporary folder so the command-line tool reads the
// same pixels the runtime is given in memory. The folder and its files go when it leaves scope.
void textRecognition() {
    QTemporaryDir folder;
    ValueList pictures;
    QStringList files;
    for (int i = 0; i < 16; ++i) {
        const QImage picture = textPicture(i);
        files << folder.filePath(QString("text%1.png").arg(i));
        picture.save(files.last());
        pictures << picture;
    }
    OnnxModelRunner::evalVNRecognizeTextForImageInput({pictures.first()}, {}); // engines warmed up
    const double ours = seconds([&] { OnnxModelRunner::evalVNRecognizeTextForImageInput(pictures, {}); });
    const QString tool = QStandardPaths::findExecutable("tesseract");
    // Without tesseract on the PATH, only the runtime's figure is printed.
    if (tool.isEmpty()) {
        std::printf("text recognition, 16 pictures 1200x400: %.3f s (tesseract tool not installed)\n", ours);
        return;
    }
    // Starts one process per file and waits for each before the next, so the figure includes every
    // process's start-up. With singleThreaded set, the child gets OMP_THREAD_LIMIT=1 on top of the
    // system environment.
    const auto runTool = [&](bool singleThreaded) {
        return seconds([&] {
            for (const QString& file : files) {
                QProcess process;
                if (singleThreaded) {
                    auto environment = QProcessEnvironment::systemEnvironment();
                    environment.insert("OMP_THREAD_LIMIT", "1");
                    process.setProcessEnvironment(environment);
                }
                process.start(tool, {file, "stdout"});
                process.waitForFinished(-1);
            }
        });
    };
    const double cli = runTool(false);
    const double cliSingle = runTool(true);
    // A ratio below 1 means the runtime was faster; for example, 0.8 s against 2.0 s prints 0.40.
    std::printf("text recognition, 16 pictures 1200x400 (warm, in process), %d threads:\n"
                "  runtime %.3f s; tesseract tool one file after another %.3f s (ratio runtime/tool %.2f),\n"
                "  with OMP_THREAD_LIMIT=1 %.3f s (ratio %.2f)\n",
                QThread::idealThreadCount(), ours, cli, ours / cli, cliSingle, ours / cliSingle);
}

void textRecognitionStop() {
    QImage page(3000, 3000, QImage::Format_RGB32);
    page.fill(Qt::white);
    {
        QPainter painter(&page);
        QFont font(QStringLiteral("DejaVu Sans"));
        font.setPixelSize(28);
        painter.setFont(font);
        painter.setPen(Qt::black);
        for (int line = 0; line < 80; ++line)
            painter.drawText(40, 60 + line * 36, bench::benchSentences()[line % 4] + QString(" %1 and more").arg(line));
    }
    // The token is shared with the recognition thread and cancelled from this one. sinceStop
    // starts just before the cancel, so the printed time runs from the stop to the thread's
    // return.
    CancellationToken stop;
    QElapsedTimer sinceStop;
    QString outcome;
    std::thread recognition([&] {
        try {
            OnnxModelRunner::evalVNRecognizeTextForImageInput({page}, {}, &stop);
            outcome = QStringLiteral("finished");
        } catch (const EvaluationError& error) {
            // outcome is written only by the recognition thread and read after join.
            outcome = error.caseName();
        }
    });
    std::this_thread::sleep_for(std::chrono::seconds(1));
    sinceStop.start();
    stop.cancel();
    recognition.join();
    std::printf("text recognition of a 3000x3000 page stopped at 1 s: returned %.3f s after the stop (%s)\n",
                double(sinceStop.nsecsElapsed()) / 1e9, qPrintable(outcome));
}

// Runs the script beside this source file to write the model into a temporary folder. If that
// fails, it prints the script's error output and skips detection.
void detection() {
    QTemporaryDir folder;
    const QString script = QFileInfo(QStringLiteral(__FILE__)).dir().filePath("vision_detector_model.py");
    QProcess python;
    python.start("/usr/bin/python3", {script, folder.path()});
    if (!python.waitForFinished(-1) || python.exitCode() != 0) {
        std::printf("detection: cannot generate the model: %s\n", python.readAllStandardError().constData());
        return;
    }
    const auto model = OnnxModel::load(folder.filePath("vision_bench_detector.onnx"));
    ValueList pictures;
    for (int i = 0; i < 32; ++i) {
        QImage picture(640, 480, QImage::Format_RGB32);
        picture.fill(QColor::fromHsv(i * 11, 200, 200));
        pictures << picture;
    }
    // One untimed picture first, so the timed runs below exclude the first call's cost.
    OnnxModelRunner::applyModelToInputs({pictures.first()}, ModelType::imageObjectDetection, *model);
    struct Setting {
        int jobs;
        int cvThreads;
        const char* name;
    };
    const int cores = QThread::idealThreadCount();
    const int cvDefault = cv::getNumThreads();
    // Three settings: one job thread with OpenCV at one thread; one job thread with OpenCV's own
    // count; and one job thread per core with OpenCV at one thread.
    for (const Setting& s : {Setting{1, 1, "1 thread"}, Setting{1, cvDefault, "1 job thread, OpenCV threads on"},
                             Setting{cores, 1, "all cores"}}) {
        JobBatch::setDefaultThreadCount(s.jobs);
        cv::setNumThreads(s.cvThreads);
        const double time = seconds(
            [&] { OnnxModelRunner::applyModelToInputs(pictures, ModelType::imageObjectDetection, *model); });
        // Pictures per second is 32 divided by the time; for example, 0.8 s gives 40.0.
        std::printf("detection, 32 pictures 640x480, 3.3 M parameters, %s (%d job threads): %.1f pictures/s\n",
                    s.name, s.jobs, 32 / time);
    }
    // Puts back the job thread count of 0 and OpenCV's count from before the loop, so the last
    // setting doesn't stay in force.
    JobBatch::setDefaultThreadCount(0);
    cv::setNumThreads(cvDefault);
}

} // namespace

// Sets the offscreen platform unless one is already chosen, so QGuiApplication starts without a
// display. The three measurements then run one after another.
int main(int argc, char** argv) {
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    QGuiApplication app(argc, argv);
    textRecognition();
    textRecognitionStop();
    detection();
    return 0;
}
