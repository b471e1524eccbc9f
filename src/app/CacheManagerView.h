#pragma once

#include <QWidget>

namespace quillmarsh {

class CacheManagerModel;
class FormSection;
class FormRow;

// "Cache Manager": a "Delete All" action and one row per shown cache entry
// with its size; each row's context menu deletes that entry. The listing is
// read again every time the page comes on screen.
class CacheManagerView : public QWidget {
    Q_OBJECT
public:
    explicit CacheManagerView(CacheManagerModel* model, QWidget* parent = nullptr);

    CacheManagerModel* model() const { return m_model; }
    FormSection* filesSection() const { return m_files; }
    FormRow* deleteAllRow() const { return m_deleteAll; }
    // Asks before everything in the cache folder is deleted; false: keep it.
    bool confirmDeleteAll();

protected:
    void showEvent(QShowEvent* event) override;

private:
    void rebuild();

    CacheManagerModel* m_model;
    FormSection* m_files;
    FormRow* m_deleteAll;
};

} // namespace quillmarsh
