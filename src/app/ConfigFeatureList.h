#pragma once

#include <QWidget>

namespace quillmarsh {

class CacheManagerModel;
class SheetDialog;

// "Configuration": the settings entry point; its one entry leads to the cache manager.
class ConfigFeatureList : public QWidget {
    Q_OBJECT
public:
    explicit ConfigFeatureList(QWidget* parent = nullptr);

    // The sheet over `parent`; "Local Caches" pushes a cache manager built by `makeModel`.
    static SheetDialog* present(QWidget* parent, std::function<CacheManagerModel*()> makeModel);

signals:
    void localCachesRequested();
};

} // namespace quillmarsh
