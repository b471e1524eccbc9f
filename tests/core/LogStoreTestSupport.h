#pragma once

#include "core/ConsoleLogStore.h"

#include <QCoreApplication>

namespace quillmarsh::test {

// Runs the store's posted work (it lives on this, the GUI, thread).
inline void flushPosted() { QCoreApplication::sendPostedEvents(); }

inline ConsoleLogStore* emptyStore() {
    ConsoleLogStore* store = ConsoleLogStore::shared();
    store->clear();
    flushPosted();
    return store;
}

} // namespace quillmarsh::test
