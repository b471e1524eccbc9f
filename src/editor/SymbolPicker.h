#pragma once

#include "ui/SheetDialog.h"

class QLineEdit;
class QGridLayout;

namespace quillmarsh {

// A searchable grid of the symbols the application can draw; picking one
// reports its name and closes the sheet.
class SymbolPicker : public SheetDialog {
    Q_OBJECT
public:
    SymbolPicker(const QString& current, QWidget* parent = nullptr);
    QStringList shownSymbols() const { return m_shown; }
    void setSearchText(const QString& text);

signals:
    void symbolPicked(const QString& name);

private:
    void fill(const QString& filter);

    QString m_current;
    QLineEdit* m_search;
    QWidget* m_grid;
    QGridLayout* m_gridLayout;
    QStringList m_shown;
};

} // namespace quillmarsh
