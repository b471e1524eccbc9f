#include "app/QuillMarshApp.h"

#include <QApplication>

int main(int argc, char** argv) {
    QApplication application(argc, argv);
    quillmarsh::QuillMarshApp::configureApplication();
    quillmarsh::QuillMarshApp app;
    quillmarsh::QuillMarshApp::installServices();
    app.start(application.arguments().mid(1));
    return application.exec();
}
