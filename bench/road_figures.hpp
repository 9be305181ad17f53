#pragma once
// The figures of the end-to-end benchmark, as the stack's runs and the
// callgrind counts take them and the report shows them, and the statistics
// that turn rounds into one figure.

#include <chrono>
#include <cmath>
#include <cstddef>
#include <map>
#include <utility>
#include <vector>

namespace bench {

using Clock = std::chrono::steady_clock;
using Millis = std::chrono::duration<double, std::milli>;

// The large spec: largePorts ports of largeServers servers each.
constexpr int largePorts = 100;
constexpr int largeServers = 100;
// How long the idle daemon's CPU time is taken over.
constexpr std::chrono::seconds idleWindow{5};
// The blocklist value size that the instruction target is for.
constexpr size_t gatedBlocklistRecords = 20000;

// What the timed runs measure.
struct Figures {
  double startToWatchMs = 0;
  double startToWatchSpanMs = 0;  // how much earlier the watch may have begun
  double rssIdleMiB = 0;
  double anonIdleMiB = 0;
  double cpuIdleMs = 0;
  double onCpuIdleMs = 0;
  std::vector<double> specMs, specFloorMs;
  size_t smallRequests = 0;
  std::vector<double> largeMs, largeFloorMs;
  size_t largeRequests = 0;
  size_t largeSpecBytes = 0;
  // NaN until the large spec has run.
  double rssLargeMiB = std::nan("");
  double anonLargeMiB = std::nan("");
  double hwmLargeMiB = std::nan("");
  // The 1-minute load average as each timed figure was taken.
  double loadIdle = std::nan(""), loadSmall = std::nan(""), loadLarge = std::nan("");
  // The daemon again with its metrics served, on a stack of its own.
  struct MetricsOn {
    bool measured = false;
    int threadsOff = 0, threadsOn = 0;
    double anonIdleMiB = 0, anonAfterScrapesMiB = 0, cpuIdleMs = 0, onCpuIdleMs = 0, loadIdle = std::nan("");
  } metricsOn;
};

// One blocklist value size, from blocklist_bench's report.
struct BlocklistFigure {
  double ratio = 0;                        // the road's time over the floor's
  double ratioWithDirSync = std::nan("");  // over the floor's with a directory sync after the rename
  double dirSyncMs = std::nan("");         // that sync, a round
  double bytesPerSecond = 0;               // the road's
  double floorBytesPerSecond = 0;
  double bytes = 0;                   // the size of the value
  bool interleaved = false;           // ratio is the median of per-round ratios
  double loadAverage = std::nan("");  // 1 minute, as the figure was taken
};

// Counted by callgrind; per event (see eventCount) or per record.
struct InstructionFigures {
  bool counted = false;
  size_t specEvents = 0, floorEvents = 0;
  double specOwn = std::nan(""), floorOwn = std::nan("");
  double specNetwork = std::nan(""), floorNetwork = std::nan("");  // libcurl and gRPC
  // Per record, the road's and the floor's, by the value's size in records.
  std::map<size_t, std::pair<double, double>> blocklistPerRecord;
};

// NaN for no samples, so that a figure that was not measured meets no target.
double median(std::vector<double> xs);
// Nearest rank.
double percentile(std::vector<double> xs, double p);
// The count of the events of one kind, from many: they differ only by what
// the allocator and the wait for an answer do now and then (up to a few
// hundred instructions in the floor peer's eight thousand, a thousand in the
// daemon's), most of them by little and a few by more either way. The tenth
// percentile is the work that nearly every event does, and it comes out the
// same from one run to the next where the least moves with one unusually
// cheap event and the median with how many the allocator happened to slow.
double eventCount(const std::vector<double>& counts);

}  // namespace bench
