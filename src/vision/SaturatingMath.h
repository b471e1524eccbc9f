#pragma once

#include <QtGlobal>
#include <limits>

namespace quillmarsh {

// Byte counts worked out from sizes a file declares: they stop at the largest
// value instead of wrapping, so a huge declaration never reads as a small one.
inline quint64 saturatingProduct(quint64 a, quint64 b) {
    quint64 product = 0;
    return __builtin_mul_overflow(a, b, &product) ? std::numeric_limits<quint64>::max() : product;
}

inline quint64 saturatingSum(quint64 a, quint64 b) {
    quint64 sum = 0;
    return __builtin_add_overflow(a, b, &sum) ? std::numeric_limits<quint64>::max() : sum;
}

} // namespace quillmarsh
