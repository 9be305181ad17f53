#pragma once
// What the kernel reports of a process and of the machine, for the figures
// of the end-to-end benchmarks.

#include <sys/types.h>

#include <chrono>
#include <cstdint>

#include "util/error.hpp"

namespace bench {

// The 1-minute load average; NaN when /proc does not say.
double loadAverage();

// What the kernel accounts to a process.
struct Usage {
  std::chrono::milliseconds cpu{0};   // user + system time, in clock ticks
  std::chrono::nanoseconds onCpu{0};  // time on a CPU as the scheduler counts it, summed over the live threads
  int64_t rssKiB = 0;                 // resident now
  int64_t anonKiB = 0;                // of which private memory, not pages of mapped files
  int64_t hwmKiB = 0;                 // resident at most, so far
};
lb::Result<Usage> usageOf(pid_t pid);

}  // namespace bench
