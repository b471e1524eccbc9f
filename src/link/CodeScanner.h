#pragma once

#include <QDialog>
#include <exception>
#include <functional>

namespace quillmarsh {

// The pairing sheet: where a scanner would read the extension's pairing code,
// it shows an installation hint and hands back the pairing URL that the
// application builds itself as soon as it appears.
class CodeScanner : public QDialog {
    Q_OBJECT
public:
    using Callback = std::function<void(std::exception_ptr error, const QString& code)>;

    CodeScanner(QString simulateData, Callback callback, QWidget* parent = nullptr);

    const QString& simulateData() const { return m_simulateData; }

protected:
    void showEvent(QShowEvent* event) override;

private:
    QString m_simulateData;
    Callback m_callback;
    bool m_calledBack = false;
};

} // namespace quillmarsh
