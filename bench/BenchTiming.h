// Timing for the benchmarks: the median of repeated runs, which a noisy shared machine
// disturbs least.
#pragma once

#include <QElapsedTimer>

#include <algorithm>
#include <functional>
#include <vector>

namespace remotesql::bench {

inline double median(std::vector<double> values)
{
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

// Median of `runs` timings of fn, in microseconds.
inline double medianMicros(int runs, const std::function<void()> &fn)
{
    std::vector<double> times;
    for (int i = 0; i < runs; ++i) {
        QElapsedTimer t;
        t.start();
        fn();
        times.push_back(double(t.nsecsElapsed()) / 1000.0);
    }
    return median(times);
}

} // namespace remotesql::bench
