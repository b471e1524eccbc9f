#include "app/QuillMarshApp.h"
#include "core/CallsInFlight.h"

#include <QApplication>

int main(int argc, char** argv) {
    QApplication application(argc, argv);
    quillmarsh::QuillMarshApp::configureApplication();
    int status = 0;
    {
        quillmarsh::QuillMarshApp app;
        quillmarsh::QuillMarshApp::installServices();
        app.start(application.arguments().mid(1));
        status = application.exec();
    }
    // Every document is closed and saved by now (their windows went as the
    // event loop ended). A network call a stopped generation left cannot be
    // interrupted: the process ends without waiting for it.
    quillmarsh::CallsInFlight::endProcessIfRunning(status);
    return status;
}
