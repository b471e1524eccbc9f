#pragma once

#include "core/EvaluationError.h"
#include "core/StaticAnalysisError.h"

#include <QWidget>
#include <optional>

class QLabel;

namespace quillmarsh {

// The red banner naming what is wrong with one block.
class ErrorMessageBlock : public QWidget {
    Q_OBJECT
public:
    ErrorMessageBlock(std::optional<StaticAnalysisError> staticError,
                      std::optional<EvaluationError> evaluationError, QWidget* parent = nullptr);

    // The static error wins over the run-time one; neither gives "Unexpected Error".
    static QString message(const std::optional<StaticAnalysisError>& staticError,
                           const std::optional<EvaluationError>& evaluationError);
    QString text() const;

protected:
    void paintEvent(QPaintEvent* event) override;
    void changeEvent(QEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;

private:
    void applyColours();
    void applyAlignment();

    QLabel* m_symbol;
    QLabel* m_text;
};

} // namespace quillmarsh
