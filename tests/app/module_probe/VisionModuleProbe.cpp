// Preloaded into the built application by vision_module.sh. Once the
// application's event loop runs, it reads the text of a picture the way a
// text-recognition block does (the context's default callback, on a worker
// thread), prints what it read or the error, and quits with 0 or 1. Given
// QUILLMARSH_PROBE_MODEL, it then checks that graph file as a download's
// compile check does and prints the verdict. Our symbols resolve against the
// application, as the vision module's do.
#include "core/EvaluationError.h"
#include "core/EvaluatorContext.h"
#include "core/Observation.h"

#include <QCoreApplication>
#include <QFont>
#include <QImage>
#include <QPainter>
#include <QThread>
#include <QTimer>
#include <cstdio>

using namespace quillmarsh;

namespace {

QImage picture() {
    QImage image(900, 240, QImage::Format_RGB32);
    image.fill(Qt::white);
    QPainter painter(&image);
    QFont font(QStringLiteral("DejaVu Sans"));
    font.setPixelSize(64);
    font.setBold(true);
    painter.setFont(font);
    painter.setPen(Qt::black);
    painter.drawText(QPoint(60, 150), QStringLiteral("HARBOUR"));
    return image;
}

int recognize() {
    try {
        auto context = EvaluatorContext::create(QStringLiteral("probe"), nullptr, nullptr);
        const ValueList output = context->evalVNRecognizeTextFunctionCall({picture()}, {});
        const Value observations = output.value(1);
        for (const Value& value : observations.list())
            if (auto line = std::dynamic_pointer_cast<RecognizedTextObservation>(value.observation()))
                std::printf("recognized: %s\n", qPrintable(line->topCandidates(1).value(0).string));
        if (const QString model = qEnvironmentVariable("QUILLMARSH_PROBE_MODEL"); !model.isEmpty()) {
            try {
                const std::optional<QString> failure = VisionRuntime::required()->modelLoadFailure(model, nullptr);
                std::printf("model: %s\n", failure ? qPrintable(*failure) : "loads");
            } catch (const EvaluationError& error) {
                std::printf("model: %s\n", qPrintable(error.fullDescription()));
            }
        }
        return 0;
    } catch (const EvaluationError& error) {
        std::printf("error: %s\n", qPrintable(error.fullDescription()));
        return 1;
    }
}

void startProbe() {
    // The probe is for the application only: the model reader it starts is
    // built apart (without a sanitizer) and could not load it.
    qunsetenv("LD_PRELOAD");
    QTimer::singleShot(0, qApp, [] {
        QThread* worker = QThread::create([] {
            const int status = recognize();
            std::fflush(stdout);
            QMetaObject::invokeMethod(qApp, [status] { QCoreApplication::exit(status); }, Qt::QueuedConnection);
        });
        QObject::connect(worker, &QThread::finished, worker, &QObject::deleteLater);
        worker->start();
    });
}

} // namespace

Q_COREAPP_STARTUP_FUNCTION(startProbe)
