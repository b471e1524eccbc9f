#pragma once

#include "core/Expression.h"

#include <QList>
#include <QObject>
#include <QString>
#include <functional>

namespace quillmarsh {

// State and actions of the operation picker: the search text over the
// catalogue's names and the two ways of handing a template's block to the
// add-block callback. It changes no document itself.
class OperationPickerModel : public QObject {
    Q_OBJECT
    Q_PROPERTY(QString searchText READ searchText WRITE setSearchText NOTIFY searchTextChanged)
public:
    using Callback = std::function<void(const Expression&)>;

    explicit OperationPickerModel(QString searchText = QString(), Callback callback = {},
                                  QObject* parent = nullptr);

    QString searchText() const { return m_searchText; }
    void setSearchText(const QString& text);

    // Case-sensitive substring test on the name, canonically equivalent
    // sequences comparing equal; an empty search matches everything.
    static bool matches(const QString& desc, const QString& searchText);
    // Catalogue positions of the rows shown for the current search text.
    QList<int> visiblePositions() const;

    // Hands a copy of the template's block under a fresh block id to the
    // callback (when set), then asks to close the picker.
    void quickAdd(int position);
    // The editor route: hands the edited block to the callback under a fresh
    // block id, so two adds never yield two blocks with one id. Stays open.
    void addEdited(const Expression& edited);

signals:
    void searchTextChanged();
    void dismissRequested();

private:
    void deliver(Expression block);

    QString m_searchText;
    Callback m_callback;
};

} // namespace quillmarsh
