#pragma once

#include "core/VornLoggerStore.h"

#include <QCoreApplication>

namespace quillmarsh::test {

// Runs the store's posted work (it lives on this, the GUI, thread).
inline void flushPosted() { QCoreApplication::sendPostedEvents(); }

inline VornLoggerStore* emptyStore() {
    VornLoggerStore* store = VornLoggerStore::shared();
    store->clear();
    flushPosted();
    return store;
}

} // namespace quillmarsh::test
