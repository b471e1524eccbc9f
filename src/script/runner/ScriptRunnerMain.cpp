// The script process of one document (ScriptProcess): its engine runs here,
// so that a fault of the engine ends this process, not the application.
// The application hands it a socket for messages as descriptor 3 and one for
// stops as descriptor 4.
#include "script/ScriptHost.h"

#include <QCoreApplication>

int main(int argc, char** argv) {
    // Qt's own event dispatcher: a message wakes it with less work than GLib's.
    qputenv("QT_NO_GLIB", "1");
    QCoreApplication application(argc, argv);
    quillmarsh::ScriptHost host(3, 4);
    return host.exec();
}
