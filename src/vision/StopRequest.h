#pragma once

#include "core/EvaluationError.h"

#include <algorithm>
#include <cstddef>
#include <functional>

namespace quillmarsh {

// True once the work is to stop.
using StopRequest = std::function<bool()>;

// Throws userCancel "user canceled" once `stop` asks for it.
inline void heedStop(const StopRequest& stop) {
    if (stop && stop())
        throw EvaluationError::userCancel(QStringLiteral("user canceled"));
}

// Calls `work(begin, end)` over [0, count) in pieces of `piece` items,
// heeding the stop before each: a loop over hundreds of millions of token ids
// or pixels gives way to a stop between pieces of a few milliseconds.
template <typename Work>
void inPieces(size_t count, size_t piece, const StopRequest& stop, Work&& work) {
    for (size_t begin = 0; begin < count; begin += piece) {
        heedStop(stop);
        work(begin, std::min(count, begin + piece));
    }
}

// Items a piece of inPieces holds: a few milliseconds of copying.
constexpr size_t stopPiece = size_t(1) << 22;

} // namespace quillmarsh
