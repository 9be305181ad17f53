// The blocklist road in process: a value of the blocklist key read, filtered
// by age and written to the file as the daemon's watcher does it, against the
// floor of the same work (one simdjson pass reading the two fields of each
// record, then the same content written, flushed and renamed into place).
//
// Values of 20000 records (about what etcd takes by default) and of 1000000.
//
// Usage: blocklist_bench [Google Benchmark's options]
//        valgrind --tool=callgrind blocklist_bench --instructions
// The second counts the instructions of each road instead of timing them.

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <simdjson.h>
#include <stdlib.h>
#include <unistd.h>
#include <valgrind/callgrind.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "acls/blocklist_watcher.hpp"
#include "acls/blocklist_writer.hpp"
#include "process_usage.hpp"
#include "support/files.hpp"
#include "support/temp_dir.hpp"

namespace {

using std::chrono::system_clock;

constexpr std::chrono::nanoseconds ttl = std::chrono::hours(1);
constexpr size_t recordCounts[] = {20000, 1000000};

// ---- the value ----

std::string rfc3339(system_clock::time_point t) {
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
  const std::time_t secs = static_cast<std::time_t>(ns / 1'000'000'000);
  std::tm tm{};
  gmtime_r(&secs, &tm);
  char buf[64];
  const size_t n = std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", &tm);
  std::snprintf(buf + n, sizeof buf - n, ".%09lldZ", static_cast<long long>(ns % 1'000'000'000));
  return buf;
}

// One record a line, all younger than the time-to-live, so that every
// address reaches the file; each address differs.
std::string blocklistValue(size_t records) {
  const auto now = system_clock::now();
  std::string out;
  out.reserve(records * 72);
  for (size_t i = 0; i < records; ++i) {
    const auto stamped = now - std::chrono::seconds(i % 1800) - std::chrono::microseconds(i % 997);
    out += R"({"_time":")" + rfc3339(stamped) + R"(","src_ip":"10.)" + std::to_string((i >> 16) & 255) + "." +
           std::to_string((i >> 8) & 255) + "." + std::to_string(i & 255) + "\"}\n";
  }
  return out;
}

const std::string& valueOf(size_t records) {
  static std::map<size_t, std::string> values;
  auto [it, fresh] = values.try_emplace(records);
  if (fresh) it->second = blocklistValue(records);
  return it->second;
}

// A directory of its own for one road's file, under $TMPDIR.
class RoadDir {
 public:
  RoadDir() {
    if (dir_.path().empty()) {
      std::perror("mkdtemp");
      std::exit(1);
    }
  }
  std::string file() const { return dir_.path() + "/www-blocklist"; }

 private:
  testsupport::TempDir dir_{"lbsyncd-bench-blocklist"};
};

// ---- the daemon's road ----

bool lbsyncdRoad(const std::string& value, acls::blocklistWriter& writer) {
  const acls::parsedEntries read = acls::entriesFromJSONLines(value);
  if (read.err) return false;
  const system_clock::time_point now = system_clock::now();
  std::vector<std::string_view> addrs;
  addrs.reserve(read.entries.size());
  for (const acls::entry& e : read.entries) {
    if (!acls::expired(e, now, ttl) && e.oneLine) addrs.push_back(e.SourceIP);
  }
  return addrs.size() == read.entries.size() && writer.write(addrs, writer.version + 1).has_value();
}

// ---- the floor ----

// Reads the two fields of every record and keeps the addresses, one a line.
bool parseFloor(const std::string& value, std::string& content) {
  simdjson::ondemand::parser parser;
#ifdef SIMDJSON_THREADS_ENABLED
  parser.threaded = false;
#endif
  const simdjson::padded_string json(value);
  simdjson::ondemand::document_stream docs;
  if (parser.iterate_many(json).get(docs) != simdjson::SUCCESS) return false;
  content.clear();
  for (auto doc : docs) {
    std::string_view time, addr;
    if (doc["_time"].get_string().get(time) != simdjson::SUCCESS) return false;
    if (doc["src_ip"].get_string().get(addr) != simdjson::SUCCESS) return false;
    benchmark::DoNotOptimize(time);
    content.append(addr);
    content += '\n';
  }
  return true;
}

bool writeFloor(const std::string& path, const std::string& content) {
  const std::string temp = path + ".tmp";
  const int fd = ::open(temp.c_str(), O_CREAT | O_EXCL | O_WRONLY | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  for (size_t done = 0; done < content.size();) {
    const ssize_t n = ::write(fd, content.data() + done, content.size() - done);
    if (n < 0) {
      ::close(fd);
      return false;
    }
    done += static_cast<size_t>(n);
  }
  const bool synced = ::fsync(fd) == 0;
  return ::close(fd) == 0 && synced && ::rename(temp.c_str(), path.c_str()) == 0;
}

bool floorRoad(const std::string& value, const std::string& path) {
  std::string content;
  content.reserve(value.size() / 3);
  return parseFloor(value, content) && writeFloor(path, content);
}

// The daemon also syncs the directory after the rename, so that the new name
// survives a crash; the floor does not, and this times that sync alone.
bool syncDirectoryOf(const std::string& path) {
  const int fd = ::open(std::filesystem::path(path).parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return false;
  const bool synced = ::fsync(fd) == 0;
  return ::close(fd) == 0 && synced;
}

// ---- the benchmark ----

template <typename Road>
double secondsOf(const Road& road, bool& ok) {
  const auto start = std::chrono::steady_clock::now();
  ok = road() && ok;
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// Both roads in every iteration, one after the other, the first of them
// alternating, so that a burst of load on the machine falls on both alike;
// a repetition's ratio is its lbsyncd time over its floor time, and the
// median of those ratios is the figure. The floor's directory sync is timed
// on its own, for a second ratio against the floor with it.
void interleavedBench(benchmark::State& state, size_t records) {
  const std::string& value = valueOf(records);
  const RoadDir daemonDir, floorDir;
  acls::blocklistWriter writer{.path = daemonDir.file(), .version = -1};
  const std::string floorPath = floorDir.file();
  const auto daemon = [&] { return lbsyncdRoad(value, writer); };
  const auto floor = [&] { return floorRoad(value, floorPath); };
  const auto dirSync = [&] { return syncDirectoryOf(floorPath); };
  double daemonSeconds = 0, floorSeconds = 0, dirSyncSeconds = 0;
  bool ok = true;
  static unsigned round = 0;
  for (auto _ : state) {
    if (round++ % 2 == 0) {
      floorSeconds += secondsOf(floor, ok);
      dirSyncSeconds += secondsOf(dirSync, ok);
      daemonSeconds += secondsOf(daemon, ok);
    } else {
      daemonSeconds += secondsOf(daemon, ok);
      floorSeconds += secondsOf(floor, ok);
      dirSyncSeconds += secondsOf(dirSync, ok);
    }
  }
  if (!ok) return state.SkipWithError("a road failed to read or write the blocklist whole");
  const double bytes = static_cast<double>(state.iterations()) * static_cast<double>(value.size());
  state.counters["ratio"] = daemonSeconds / floorSeconds;
  state.counters["ratio_with_dir_sync"] = daemonSeconds / (floorSeconds + dirSyncSeconds);
  state.counters["dir_sync_seconds"] = dirSyncSeconds / static_cast<double>(state.iterations());
  state.counters["lbsyncd_bytes_per_second"] = bytes / daemonSeconds;
  state.counters["floor_bytes_per_second"] = bytes / floorSeconds;
  state.counters["bytes"] = static_cast<double>(value.size());
  state.counters["load_average"] = bench::loadAverage();
}

// Both roads must write the same file, or the floor measures other work.
bool sameFiles(size_t records) {
  const RoadDir a, b;
  acls::blocklistWriter writer{.path = a.file(), .version = -1};
  if (!lbsyncdRoad(valueOf(records), writer) || !floorRoad(valueOf(records), b.file())) return false;
  const lb::Result<std::string> road = testsupport::readFile(a.file());
  const lb::Result<std::string> floor = testsupport::readFile(b.file());
  return road && floor && *road == *floor;
}

// Under callgrind: each road runs `runs` times over a value of `records`
// records, between a reset of the counts and a dump named
// "blocklist <road> <records> <runs>", which road_bench reads. One run of each
// road comes first, so that what a process does once (simdjson choosing its
// implementation, the first file) is not counted; the value of 1000000
// records is read once by each road, as the smaller one has already paid for
// that.
struct Counted {
  size_t records;
  int runs;
  bool firstRunUncounted;
};
constexpr Counted counted[] = {{20000, 5, true}, {1000000, 1, false}};

int countInstructions() {
  if (RUNNING_ON_VALGRIND == 0) {
    std::cerr << "blocklist_bench: --instructions wants to run under valgrind --tool=callgrind\n";
    return 2;
  }
  const RoadDir daemonDir, floorDir;
  acls::blocklistWriter writer{.path = daemonDir.file(), .version = -1};
  const std::string floorPath = floorDir.file();
  for (const Counted& c : counted) {
    const std::string& value = valueOf(c.records);
    const auto count = [&](const char* road, const auto& run) {
      if (c.firstRunUncounted && !run()) return false;
      const std::string name =
          std::string("blocklist ") + road + " " + std::to_string(c.records) + " " + std::to_string(c.runs);
      bool ok = true;
      CALLGRIND_ZERO_STATS;
      for (int i = 0; i < c.runs; ++i) ok = run() && ok;
      CALLGRIND_DUMP_STATS_AT(name.c_str());
      return ok;
    };
    if (!count("lbsyncd", [&] { return lbsyncdRoad(value, writer); }) ||
        !count("floor", [&] { return floorRoad(value, floorPath); })) {
      std::cerr << "blocklist_bench: a road failed to read or write the blocklist whole\n";
      return 1;
    }
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 2 && std::string_view(argv[1]) == "--instructions") return countInstructions();
  benchmark::Initialize(&argc, argv);
  for (const size_t records : recordCounts) {
    if (!sameFiles(records)) {
      std::cerr << "blocklist_bench: the two roads wrote different files for " << records << " records\n";
      return 1;
    }
    // Real time, since the flush to disk is waited for, not computed; a
    // large value takes long enough that one iteration makes a round.
    benchmark::RegisterBenchmark(("blocklist/interleaved/" + std::to_string(records)).c_str(), interleavedBench,
                                 records)
        ->Unit(benchmark::kMillisecond)
        ->UseRealTime()
        ->Repetitions(9)
        ->ReportAggregatesOnly(true)
        ->Iterations(records > 100000 ? 1 : 20);
  }
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
}
