#pragma once

#include "blocks/DataTypeSelector.h"

#include <QWidget>

namespace quillmarsh {

// The page on which the type of a new input or output is picked.
class DataTypeChooserView : public QWidget {
    Q_OBJECT
public:
    DataTypeChooserView(std::vector<DataTypeTree> categories, DataTypeSelectorModel::Callback callback,
                        QWidget* parent = nullptr);

    DataTypeSelector* selector() const { return m_selector; }

signals:
    // After a pick (the callback has run) the page wants to close.
    void dismissRequested();

private:
    DataTypeSelector* m_selector;
};

} // namespace quillmarsh
