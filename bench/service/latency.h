/*
 * Sorts duration samples and reports their count, nearest-rank median, 90th and 99th percentiles,
 * maximum and mean, all in microseconds.
 */
#pragma once
// Order statistics of a set of measured durations.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstddef>
#include <vector>

namespace duz::bench {

struct LatencySummary {
    std::size_t count = 0;
    double medianUs = 0, p90Us = 0, p99Us = 0, maxUs = 0, meanUs = 0;
};

// Nearest-rank percentile of sorted samples, p in (0, 1].
inline double percentileUs(const std::vector<std::chrono::nanoseconds>& sorted, double p) {
    if (sorted.empty()) return 0;
    // The rank is ceil(p·n), clamped to 1..n. For n = 4 and p = 0.99, ceil(3.96) gives rank 4,
    // which is the largest sample.
    std::size_t rank = static_cast<std::size_t>(std::ceil(p * static_cast<double>(sorted.size())));
    rank = std::clamp<std::size_t>(rank, 1, sorted.size());
    return static_cast<double>(sorted[rank - 1].count()) / 1000.0;
}

inline LatencySummary summarize(std::vector<std::chrono::nanoseconds> samples) {
    LatencySummary s;
    s.count = samples.size();
    // An empty set leaves every statistic at zero and never divides by zero.
    if (samples.empty()) return s;
    std::sort(samples.begin(), samples.end());
    s.medianUs = percentileUs(samples, 0.5);
    s.p90Us = percentileUs(samples, 0.9);
    s.p99Us = percentileUs(samples, 0.99);
    s.maxUs = static_cast<double>(samples.back().count()) / 1000.0;
    double total = 0;
    for (auto d : samples) total += static_cast<double>(d.count());
    s.meanUs = total / static_cast<double>(samples.size()) / 1000.0;
    return s;
}

}  // namespace duz::bench
