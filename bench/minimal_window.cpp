// The smallest Qt Widgets program that maps a window: the baseline that the
// application's cold start is compared with.
#include <QApplication>
#include <QMainWindow>

int main(int argc, char** argv) {
    QApplication app(argc, argv);
    QMainWindow window;
    window.setWindowTitle(QStringLiteral("MinimalWindow"));
    window.resize(700, 1000);
    window.show();
    return app.exec();
}
