#pragma once

#include "document/ProgramViewModel.h"

#include <QObject>
#include <QPointer>

class QWidget;

namespace quillmarsh {

class FunctionSheet;

// Keeps a document window's function sheet in line with its view model:
// a sheet of the raised type is shown over the window, and taken down when
// the type goes back to none or changes.
class FunctionSheetPresenter : public QObject {
    Q_OBJECT
public:
    FunctionSheetPresenter(ProgramViewModel* viewModel, QWidget* window);

    FunctionSheet* sheet() const { return m_sheet; }

private:
    void sync();

    QPointer<ProgramViewModel> m_viewModel;
    QPointer<QWidget> m_window;
    QPointer<FunctionSheet> m_sheet;
};

} // namespace quillmarsh
