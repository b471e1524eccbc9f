/*
 * Opens and closes the function sheet over a document window to match the view model's sheet type.
 * sync runs once at construction and again on every type change.
 */
#include "sheets/FunctionSheetPresenter.h"

#include "sheets/FunctionSheet.h"

#include <QWidget>

namespace quillmarsh {

FunctionSheetPresenter::FunctionSheetPresenter(ProgramViewModel* viewModel, QWidget* window)
    : QObject(window), m_viewModel(viewModel), m_window(window) {
    connect(viewModel, &ProgramViewModel::functionSheetTypeChanged, this, &FunctionSheetPresenter::sync);
    sync();
}

void FunctionSheetPresenter::sync() {
    if (!m_viewModel)
        return;
    const auto type = m_viewModel->functionSheetType();
    // A sheet is taken down when no type is raised any more or a different type is raised.
    if (m_sheet && (!type || m_sheet->funcitonSheetType() != *type)) {
        m_sheet->dismiss();
        m_sheet = nullptr;
    }
    // m_sheet is a QPointer, so a sheet object that was destroyed reads as null here.
    if (type && !m_sheet && FunctionSheet::opens(*type)) {
        m_sheet = new FunctionSheet(*type, m_viewModel, m_window);
        m_sheet->present();
    }
}

} // namespace quillmarsh
