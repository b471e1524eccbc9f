#pragma once

#include "blocks/BlockEditorModel.h"

#include <QWidget>
#include <functional>

class QToolButton;

namespace quillmarsh {

class TagForVariable;

// One variable of the Variable Declarations card: the variable tag of its
// output, with a remove badge in edit mode. A variable whose output no longer
// exists shows its name with a "missing output" mark instead of a tag.
class DeclarationCell : public QWidget {
    Q_OBJECT
public:
    DeclarationCell(const BlockEditorModel::Declaration& declaration, bool editMode,
                    std::function<void(const QString&)> renameCallback, QWidget* parent = nullptr);

    const QString& name() const { return m_name; }
    // Nullptr for a missing output.
    TagForVariable* tag() const { return m_tag; }
    QToolButton* removeButton() const { return m_remove; }
    // Leaving edit mode delivers an edited name to the rename callback.
    void setEditMode(bool editMode);

signals:
    void removeRequested(const QString& name);

private:
    QString m_name;
    TagForVariable* m_tag = nullptr;
    QToolButton* m_remove = nullptr;
};

} // namespace quillmarsh
