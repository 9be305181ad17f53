/*
 * Turns the benchmark's measurements into the printed report. The first step reads Google
 * Benchmark's JSON, keeps only the median aggregates keyed by name without run settings, and makes
 * one blocklist figure per value size. The second builds a table whose rows are added through
 * Checked, which counts the gated rows that miss their target; timed rows show a parenthesised
 * verdict and the load average but never add to that count. printTable adds instruction rows
 * first, then the small and large spec latencies, the blocklist, memory, idle CPU and metrics
 * rows, prints the table and a legend, and returns the missed count.
 */
#include "road_report.hpp"

#include <simdjson.h>

#include <algorithm>
#include <cmath>
#include <iomanip>
#include <iostream>
#include <sstream>
#include <string_view>
#include <utility>
#include <vector>

#include "failure.hpp"

namespace bench {
namespace {

// ---- the blocklist figures, from Google Benchmark's JSON ----

struct BlocklistRow {
  // Already converted to seconds from the row's time_unit.
  double seconds = 0;  // median real time of one run
  double bytesPerSecond = 0;
  std::map<std::string, double> counters;
};

// Benchmark name ("blocklist/<road>/<records>", without the run settings
// that Google Benchmark appends) → its median, user counters included.
std::map<std::string, BlocklistRow> readBlocklistMedians(const std::string& path) {
  std::map<std::string, BlocklistRow> out;
  simdjson::dom::parser parser;
  simdjson::dom::element doc;
  // Any unreadable file or missing benchmarks array ends the run through die rather than giving an
  // empty map.
  if (parser.load(path).get(doc) != simdjson::SUCCESS) die("cannot read " + path);
  simdjson::dom::array benchmarks;
  if (doc["benchmarks"].get_array().get(benchmarks) != simdjson::SUCCESS) die("no benchmarks in " + path);
  for (simdjson::dom::object b : benchmarks) {
    std::string_view aggregate;
    // Individual repetitions and the other aggregates (mean, stddev) are skipped, as are rows with
    // no aggregate_name.
    if (b["aggregate_name"].get(aggregate) != simdjson::SUCCESS || aggregate != "median") continue;
    const std::string_view unit = b["time_unit"].get_string().value();
    // For example, unit "us" and real_time 250 give 2.5e-4 s; an unrecognised unit is taken as
    // seconds.
    const double scale = unit == "ns" ? 1e-9 : unit == "us" ? 1e-6 : unit == "ms" ? 1e-3 : 1;
    const std::string_view run = b["run_name"].get_string().value();
    // The position of the third '/': "blocklist/floor/20000/repeats:5" is cut to
    // "blocklist/floor/20000"; with fewer than three slashes find gives npos and substr keeps the
    // whole name.
    const size_t settings = run.find('/', run.find('/', run.find('/') + 1) + 1);
    BlocklistRow row{b["real_time"].get_double().value() * scale, 0, {}};
    // Every numeric field of the row goes into counters, Google Benchmark's user counters
    // included; strings and other non-numbers are skipped.
    for (auto [key, value] : b) {
      double number = 0;
      if (value.get_double().get(number) != simdjson::SUCCESS) continue;
      if (key == "bytes_per_second") row.bytesPerSecond = number;
      row.counters[std::string(key)] = number;
    }
    // A later row with the same trimmed name replaces an earlier one.
    out[std::string(run.substr(0, settings))] = std::move(row);
  }
  return out;
}

}  // namespace

// Records count → figure. "blocklist/interleaved/<records>", whose every
// repetition runs both roads in turn and whose median counters give the
// median of the per-round ratios ("ratio") and the two roads' rates
// ("lbsyncd_bytes_per_second", "floor_bytes_per_second", "bytes"), is taken
// where present; otherwise the ratio of the two roads' separate medians.
std::map<std::string, BlocklistFigure> readBlocklist(const std::string& path) {
  const std::map<std::string, BlocklistRow> rows = readBlocklistMedians(path);
  std::map<std::string, BlocklistFigure> out;
  // Only these two sizes are looked for; rows of any other size are ignored.
  for (const char* records : {"20000", "1000000"}) {
    if (const auto i = rows.find(std::string("blocklist/interleaved/") + records); i != rows.end()) {
      const auto& c = i->second.counters;
      // A missing counter ends the run, except load_average, which is optional and left NaN.
      const auto counter = [&](const char* name) {
        const auto at = c.find(name);
        if (at == c.end()) die(std::string("no counter ") + name + " in blocklist/interleaved/" + records);
        return at->second;
      };
      // dir_sync_seconds is scaled by 1e3 so that dirSyncMs holds milliseconds.
      out[records] = BlocklistFigure{counter("ratio"),
                                     counter("ratio_with_dir_sync"),
                                     counter("dir_sync_seconds") * 1e3,
                                     counter("lbsyncd_bytes_per_second"),
                                     counter("floor_bytes_per_second"),
                                     counter("bytes"),
                                     true,
                                     c.contains("load_average") ? c.at("load_average") : std::nan("")};
      // An interleaved row wins; the separate road rows for that size are not read.
      continue;
    }
    const auto daemon = rows.find(std::string("blocklist/lbsyncd/") + records);
    const auto floor = rows.find(std::string("blocklist/floor/") + records);
    // A size missing either road is left out of the map, and the table then shows it as not timed.
    if (daemon == rows.end() || floor == rows.end()) continue;
    // For example, 0.012 s over 0.010 s gives ratio 1.2, and bytes is rate times time, 2e8 B/s
    // times 0.01 s = 2e6. Fields not named keep their NaN defaults, so no directory-sync row is
    // shown.
    out[records] = BlocklistFigure{.ratio = daemon->second.seconds / floor->second.seconds,
                                   .bytesPerSecond = daemon->second.bytesPerSecond,
                                   .floorBytesPerSecond = floor->second.bytesPerSecond,
                                   .bytes = daemon->second.bytesPerSecond * daemon->second.seconds,
                                   .interleaved = false};
  }
  return out;
}

namespace {

// ---- the table ----

std::string fixed(double v, int digits) {
  std::ostringstream s;
  s << std::fixed << std::setprecision(digits) << v;
  return s.str();
}

// NaN fails the >= test and gets no sign; 0.0123 with 3 digits gives "+0.012".
std::string signedFixed(double v, int digits) { return (v >= 0 ? "+" : "") + fixed(v, digits); }

struct Table {
  // The header fixes the column count; rows are expected to carry seven cells, with empty strings
  // where a column has nothing.
  std::vector<std::vector<std::string>> rows{{"measure", "lbsyncd", "floor", "added / ratio", "target", "met", "load"}};
  void add(std::vector<std::string> row) { rows.push_back(std::move(row)); }
  void print() const {
    // Each column is as wide as its widest cell plus two spaces, and cells are left-aligned.
    std::vector<size_t> width(rows.front().size(), 0);
    for (const auto& r : rows) {
      for (size_t i = 0; i < r.size(); ++i) width[i] = std::max(width[i], r[i].size());
    }
    for (const auto& r : rows) {
      for (size_t i = 0; i < r.size(); ++i) std::cout << std::left << std::setw(static_cast<int>(width[i] + 2)) << r[i];
      std::cout << "\n";
    }
  }
};

// Gated rows read "yes" or "NO"; rows of times read "(yes)" or "(no)": they
// are shown against their targets but do not fail --check, since they move
// with the load that other processes put on the machine.
std::string verdict(bool met) { return met ? "yes" : "NO"; }
// Used for rows that move with machine load and never touch the missed count.
std::string shownVerdict(bool met) { return met ? "(yes)" : "(no)"; }

// The targets, each checked against a figure measured beside its floor.
constexpr double ownShareTargetMs = 0.05;
constexpr double largeRatioTarget = 1.05;
constexpr double blocklistRatioTarget = 1.25;
constexpr double privateAfterLargeTargetMiB = 8;
constexpr double privateIdleTargetMiB = 3;
constexpr double ownInstructionsTarget = 120000;
constexpr double blocklistInstructionRatioTarget = 1.5;
constexpr double metricsAddedTargetMiB = 0.5;  // "a few hundred KiB"

// Adds rows; a gated row whose target is missed is counted.
struct Checked {
  // Held by reference, so the table must outlive this object.
  Table& t;
  int missed = 0;
  // The caller passes five cells; the verdict and the load fill the sixth and seventh.
  void gated(std::vector<std::string> row, bool met, std::string load = "") {
    if (!met) ++missed;
    row.push_back(verdict(met));
    row.push_back(std::move(load));
    t.add(std::move(row));
  }
  // Unlike gated, a miss here is only shown.
  void timed(std::vector<std::string> row, bool met, double load) {
    row.push_back(shownVerdict(met));
    row.push_back(fixed(load, 2));
    t.add(std::move(row));
  }
};

// 1.234 prints as "x1.23".
std::string x(double ratio) { return "x" + fixed(ratio, 2); }

void addBlocklistRows(Checked& c, const std::map<std::string, BlocklistFigure>& figures) {
  for (const char* records : {"20000", "1000000"}) {
    const std::string what = std::string("blocklist ") + records + " records";
    const auto f = figures.find(records);
    if (f == figures.end()) {
      // The target is still shown, so the report says what was expected of an untimed size.
      c.t.add({what + ": not timed", "", "", "", "<= " + x(blocklistRatioTarget), "", ""});
      continue;
    }
    const BlocklistFigure& b = f->second;
    // Sizes and rates are in decimal megabytes, and the label says which way the ratio was taken.
    c.timed({what + " (" + fixed(b.bytes / 1e6, 1) + " MB), MB/s" +
                 (b.interleaved ? ", median of per-round ratios" : ", ratio of separate medians"),
             fixed(b.bytesPerSecond / 1e6, 0), fixed(b.floorBytesPerSecond / 1e6, 0), x(b.ratio),
             "<= " + x(blocklistRatioTarget)},
            b.ratio <= blocklistRatioTarget, b.loadAverage);
    // Only interleaved figures supply this ratio; separate medians leave it NaN and the row is
    // skipped.
    if (!std::isnan(b.ratioWithDirSync)) {
      c.t.add({"  against the floor with the directory sync too (" + fixed(b.dirSyncMs, 2) + " ms a round)", "", "",
               x(b.ratioWithDirSync), "", "", ""});
    }
  }
}

// Groups digits by threes from the right: 120000 becomes "120 000", and NaN becomes "-".
std::string thousands(double v) {
  if (std::isnan(v)) return "-";
  const std::string digits = fixed(v, 0);
  std::string out;
  for (size_t i = 0; i < digits.size(); ++i) {
    // A space goes before any digit whose remaining count, itself included, is a multiple of
    // three.
    if (i > 0 && (digits.size() - i) % 3 == 0) out += ' ';
    out += digits[i];
  }
  return out;
}

void addInstructionRows(Checked& c, const InstructionFigures& n) {
  const std::string target = "<= " + thousands(ownInstructionsTarget);
  if (!n.counted) {
    // Gated as missed, so a run without callgrind counts fails the check.
    c.gated({"instructions: not counted (bench/run counts them under callgrind)", "", "", "", target}, false);
    return;
  }
  // Only the daemon's own count is gated; the floor's is shown beside it.
  c.gated({"instructions per small-spec event, own code from the etcd event to the commit (events: " +
               std::to_string(n.specEvents) + ", " + std::to_string(n.floorEvents) + ")",
           thousands(n.specOwn), thousands(n.floorOwn), "", target},
          n.specOwn <= ownInstructionsTarget);
  // The network libraries' counts are shown only.
  c.t.add({"  in libcurl and gRPC, not counted above", thousands(n.specNetwork), thousands(n.floorNetwork), "", "", "",
           ""});
  // The target holds for the value size that etcd takes by default; the
  // largest value is shown beside it.
  for (const auto& [records, counts] : n.blocklistPerRecord) {
    const auto [road, floor] = counts;
    const double ratio = road / floor;
    const std::vector<std::string> row{
        "instructions per blocklist record, " + std::to_string(records) + " records", fixed(road, 0), fixed(floor, 0),
        x(ratio), records == gatedBlocklistRecords ? "<= " + x(blocklistInstructionRatioTarget) : ""};
    if (records == gatedBlocklistRecords) {
      c.gated(row, ratio <= blocklistInstructionRatioTarget);
    } else {
      // The remaining cells are left empty so the row still has seven columns.
      c.t.add({row[0], row[1], row[2], row[3], "", "", ""});
    }
  }
}

}  // namespace

// The rows of the daemon with its metrics served, beside the idle ones above.
void addMetricsRows(Checked& c, const Figures& f) {
  const Figures::MetricsOn& m = f.metricsOn;
  // Adds nothing when the metrics run did not happen.
  if (!m.measured) return;
  // The floor column holds the daemon without the setting; the memory moves
  // by a few pages from one start to the next, so the target is shown only.
  const double added = m.anonIdleMiB - f.anonIdleMiB, addedAfter = m.anonAfterScrapesMiB - f.anonIdleMiB;
  c.timed({"with LBSYNCD_METRICS_LISTEN (floor: unset): private memory idle, MiB", fixed(m.anonIdleMiB, 2),
           fixed(f.anonIdleMiB, 2), signedFixed(added, 2), "<= +" + fixed(metricsAddedTargetMiB, 2)},
          added <= metricsAddedTargetMiB, m.loadIdle);
  c.timed({"  private memory after 200 scrapes, MiB", fixed(m.anonAfterScrapesMiB, 2), fixed(f.anonIdleMiB, 2),
           signedFixed(addedAfter, 2), "<= +" + fixed(metricsAddedTargetMiB, 2)},
          addedAfter <= metricsAddedTargetMiB, m.loadIdle);
  c.t.add({"  threads", std::to_string(m.threadsOn), std::to_string(m.threadsOff),
           "+" + std::to_string(m.threadsOn - m.threadsOff), "", "", ""});
  // The target is an exact zero, so a single tick caught by a wake-up shows as missed.
  c.timed({"  CPU while idle " + std::to_string(idleWindow.count()) + " s, ms (utime+stime)", fixed(m.cpuIdleMs, 0),
           fixed(f.cpuIdleMs, 0), "", "0"},
          m.cpuIdleMs == 0, m.loadIdle);
  c.t.add({"  on a CPU as the scheduler counts it, ms", fixed(m.onCpuIdleMs, 3), fixed(f.onCpuIdleMs, 3),
           signedFixed(m.onCpuIdleMs - f.onCpuIdleMs, 3), "", "", ""});
}

// Prints the table; gives the number of gated targets missed.
int printTable(const Figures& f, const std::map<std::string, BlocklistFigure>& blocklist,
               const InstructionFigures& instructions) {
  Table t;
  Checked c{t};
  // Instruction rows come first and are added even when no timed figure exists.
  addInstructionRows(c, instructions);
  // With no small-spec samples, the latency rows are skipped, and so are the memory and idle rows
  // further down.
  if (!f.specMs.empty()) {
    const double specMed = median(f.specMs), floorMed = median(f.specFloorMs);
    const double specP99 = percentile(f.specMs, 99), floorP99 = percentile(f.specFloorMs, 99);
    const std::string n =
        " (" + std::to_string(f.smallRequests) + " requests, n=" + std::to_string(f.specMs.size()) + ")";
    t.add({"small spec latency median, ms" + n, fixed(specMed, 3), fixed(floorMed, 3),
           signedFixed(specMed - floorMed, 3), "", "", ""});
    t.add({"small spec latency p99, ms" + n, fixed(specP99, 3), fixed(floorP99, 3), signedFixed(specP99 - floorP99, 3),
           "", "", ""});
    // Rounds are interleaved, so the daemon's own time is taken round by round.
    std::vector<double> ownMs;
    // Index i pairs the daemon's and the floor's time of the same round; for example, differences
    // 0.02, 0.05 and 0.03 ms give a median of 0.03.
    for (size_t i = 0; i < f.specMs.size(); ++i) ownMs.push_back(f.specMs[i] - f.specFloorMs[i]);
    const double own = median(ownMs);
    c.timed({"  lbsyncd's own share, median of per-round differences, ms", fixed(own, 3), "", "",
             "<= " + fixed(ownShareTargetMs, 3)},
            own <= ownShareTargetMs, f.loadSmall);
  }
  if (!f.largeMs.empty()) {
    std::vector<double> largeRatios;
    // Each round's large-spec time is divided by the floor's of that round; the median of those
    // ratios is what is gated, not the ratio of the two medians.
    for (size_t i = 0; i < f.largeMs.size(); ++i) largeRatios.push_back(f.largeMs[i] / f.largeFloorMs[i]);
    const double largeRatio = median(largeRatios);
    c.timed(
        {"large spec " + std::to_string(largePorts) + "x" + std::to_string(largeServers) + " (" +
             std::to_string(f.largeRequests) + " requests, " + fixed(static_cast<double>(f.largeSpecBytes) / 1e6, 2) +
             " MB) median, ms (n=" + std::to_string(f.largeMs.size()) + ")",
         fixed(median(f.largeMs), 1), fixed(median(f.largeFloorMs), 1), x(largeRatio), "<= " + x(largeRatioTarget)},
        largeRatio <= largeRatioTarget, f.loadLarge);
    t.add({"  per-round ratios, lowest to highest", "", "",
           [&] {
             std::vector<double> sorted = largeRatios;
             std::sort(sorted.begin(), sorted.end());
             std::string out;
             for (const double r : sorted) out += (out.empty() ? "" : " ") + fixed(r, 2);
             return out;
           }(),
           "", "", ""});
  }
  if (!blocklist.empty()) addBlocklistRows(c, blocklist);
  if (!f.specMs.empty()) {
    t.add({"resident memory idle, MiB", fixed(f.rssIdleMiB, 1), "", "", "", "", ""});
    // The idle target is strict, while the target after the large spec allows equality.
    c.gated({"  of which private (not mapped files), MiB", fixed(f.anonIdleMiB, 2), "", "",
             "< " + fixed(privateIdleTargetMiB, 0) + " MiB"},
            f.anonIdleMiB < privateIdleTargetMiB);
    t.add({"resident memory after large spec (peak), MiB",
           fixed(f.rssLargeMiB, 1) + " (" + fixed(f.hwmLargeMiB, 1) + ")", "", "", "", "", ""});
    c.gated({"  of which private, MiB", fixed(f.anonLargeMiB, 2), "", "",
             "<= " + fixed(privateAfterLargeTargetMiB, 0) + " MiB"},
            f.anonLargeMiB <= privateAfterLargeTargetMiB);
    // Shown as an upper bound, because the watch may have begun up to the resolution earlier.
    t.add({"start to first watch, ms (resolution " + fixed(f.startToWatchSpanMs, 1) + " ms)",
           "<= " + fixed(f.startToWatchMs, 1), "", "", "", "", ""});
    // utime+stime count 10 ms clock ticks, charged to whatever runs when one
    // falls: the daemon's wake-ups (about 2 ms on a CPU in 5 s) catch one
    // now and then, the more often the busier the machine. So it is shown,
    // not gated, like the times.
    c.timed({"CPU while idle " + std::to_string(idleWindow.count()) + " s, ms (utime+stime)", fixed(f.cpuIdleMs, 0), "",
             "", "0"},
            f.cpuIdleMs == 0, f.loadIdle);
    t.add({"  on a CPU as the scheduler counts it, ms", fixed(f.onCpuIdleMs, 3), "", "", "", "", ""});
    // Metrics rows follow the idle rows they are compared with.
    addMetricsRows(c, f);
  }
  t.print();
  // The legend is printed after the table every time.
  std::cout << R"(
floor: for the specs, a minimal peer process that follows a key through the same etcd client and, on the event,
  sends the daemon's recorded Data Plane requests again by a bare libcurl loop; for the blocklist, one simdjson
  On Demand pass reading both fields, then write, fsync, rename.
Instructions are counted by callgrind and do not depend on the machine's load: the gated figures.
  A spec event runs from the watch response to the commit's answer (the status write-back after it not included);
  the tenth percentile of the events' counts is shown (they differ by what the allocator does now and then).
  A blocklist record is a road's count over 5 runs (1 run of the 1000000 records) divided by runs x records.
Latencies run from the return of the etcd put to the commit's arrival at the emulator.
Each round measures the figure and its floor one after the other; ratios and shares are medians over the rounds.
Times (and the idle CPU, counted in clock ticks) are shown against their targets in parentheses and not gated;
  "load" is the 1-minute load average as each was taken. They hold only on a quiet machine (see bench/RESULTS.md).
)";
  // Only gated rows are counted; timed rows never change this value.
  return c.missed;
}

}  // namespace bench
