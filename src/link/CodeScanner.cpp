/*
 * Presents the pairing sheet and, on its first show, calls the callback once with no error and the
 * stored pairing text. m_calledBack makes every later show do nothing, so a sheet shown again
 * never pairs twice.
 */
#include "link/CodeScanner.h"

#include <QLabel>
#include <QTimer>
#include <QVBoxLayout>

namespace quillmarsh {

CodeScanner::CodeScanner(QString simulateData, Callback callback, QWidget* parent)
    : QDialog(parent), m_simulateData(std::move(simulateData)), m_callback(std::move(callback)) {
    setWindowModality(Qt::WindowModal);
    setWindowTitle(tr("Connect"));
    auto* layout = new QVBoxLayout(this);
    auto* hint = new QLabel(tr("Please ensure that you have installed the VS Code Extension QuillMarshIDE before "
                               "proceeding with the connection."));
    hint->setWordWrap(true);
    hint->setAlignment(Qt::AlignCenter);
    layout->addWidget(hint);
}

void CodeScanner::showEvent(QShowEvent* event) {
    QDialog::showEvent(event);
    // A sheet shown again after closing does not call back a second time.
    if (m_calledBack)
        return;
    m_calledBack = true;
    // After the sheet has been shown, so that closing it from the callback is safe.
    QTimer::singleShot(0, this, [this] {
        // A null callback is allowed; the sheet then only shows its hint.
        if (m_callback)
            m_callback(nullptr, m_simulateData);
    });
}

} // namespace quillmarsh
