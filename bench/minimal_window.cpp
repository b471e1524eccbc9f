// The smallest Qt Widgets program that maps a window: the baseline that the
// application's cold start is compared with. With --text it also has a menu
// bar, a line edit, a label and a button: what any window with text pays
// (fonts, text layout, accessibility) before the application's own work.
#include <QApplication>
#include <QLabel>
#include <QLineEdit>
#include <QMainWindow>
#include <QMenuBar>
#include <QPushButton>
#include <QVBoxLayout>

int main(int argc, char** argv) {
    QApplication app(argc, argv);
    QMainWindow window;
    if (app.arguments().contains(QStringLiteral("--text"))) {
        window.setWindowTitle(QStringLiteral("TextWindow"));
        window.menuBar()->addMenu(QStringLiteral("File"))->addAction(QStringLiteral("Open…"));
        window.menuBar()->addMenu(QStringLiteral("Edit"))->addAction(QStringLiteral("Undo"));
        auto* central = new QWidget;
        auto* layout = new QVBoxLayout(central);
        layout->addWidget(new QLineEdit(QStringLiteral("Hello")));
        layout->addWidget(new QLabel(QStringLiteral("A description of the snippet")));
        layout->addWidget(new QPushButton(QStringLiteral("Run")));
        window.setCentralWidget(central);
    } else {
        window.setWindowTitle(QStringLiteral("MinimalWindow"));
    }
    window.resize(700, 1000);
    window.show();
    return app.exec();
}
