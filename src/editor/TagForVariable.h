#pragma once

#include "core/TypeAnnotion.h"

#include <QWidget>
#include <functional>

class QLineEdit;

namespace quillmarsh {

// The chip of one variable declaration: the name, ":" and the type icon of the
// output it names. The name is editable only in edit mode; whenever the edit
// mode changes, a name that differs from `key` is reported to the callback.
class TagForVariable : public QWidget {
    Q_OBJECT
public:
    TagForVariable(const QString& key, const TypeAnnotion& item, bool editMode,
                   std::function<void(const QString&)> editDoneCallback, QWidget* parent = nullptr);

    const QString& key() const { return m_key; }
    bool editMode() const { return m_editMode; }
    // The caller's edit-mode flag changed.
    void setEditMode(bool editMode);
    QString textEditing() const;
    QLineEdit* field() const { return m_field; }

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    QString m_key;
    bool m_editMode;
    std::function<void(const QString&)> m_editDoneCallback;
    QLineEdit* m_field;
};

} // namespace quillmarsh
