/*
 * Reduces per-round samples to one figure; each function sorts its own by-value copy, and an empty
 * input gives NaN.
 */
#include "road_figures.hpp"

#include <algorithm>

namespace bench {

double median(std::vector<double> xs) {
  if (xs.empty()) return std::nan("");
  std::sort(xs.begin(), xs.end());
  const size_t n = xs.size();
  return n % 2 == 1 ? xs[n / 2] : (xs[n / 2 - 1] + xs[n / 2]) / 2;
}

double percentile(std::vector<double> xs, double p) {
  if (xs.empty()) return std::nan("");
  std::sort(xs.begin(), xs.end());
  // With p=99 over 10 samples, ceil(9.9)=10 picks the largest; p=0 clamps to rank 1.
  const size_t rank = static_cast<size_t>(std::ceil(p / 100 * static_cast<double>(xs.size())));
  return xs[std::max<size_t>(rank, 1) - 1];
}

double eventCount(const std::vector<double>& counts) { return percentile(counts, 10); }

}  // namespace bench
