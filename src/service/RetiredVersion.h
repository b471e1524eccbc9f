#pragma once

#include <QString>

namespace quillmarsh {

// A replaced (retired) document still there: when it was retired, on the
// database's clock, and whose it is.
struct RetiredVersion {
    qint64 at = 0;
    QString owner;
};

} // namespace quillmarsh
