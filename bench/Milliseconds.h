#pragma once

#include <QElapsedTimer>
#include <functional>

// The milliseconds `work` takes, for the benchmarks that time one call of a whole load.
inline double milliseconds(const std::function<void()>& work) {
    QElapsedTimer timer;
    timer.start();
    work();
    return double(timer.nsecsElapsed()) / 1e6;
}
