// The daemon's roads end to end: lbsyncd as a process between a real etcd
// and the Data Plane API emulator, each figure beside the floor that the same
// work has without the daemon. The emulator runs in this process, so that a
// commit is timed on the same clock as the etcd put that caused it: its
// onRequest hook notes the time once the emulator has handled the commit,
// for the daemon and for the floor alike. Prints the table of all
// benchmarks, the blocklist figures read from the output of blocklist_bench.
//
// Each figure and its floor are measured round by round, one beside the
// other, and the figure reported is the median of the per-round differences
// or ratios: a burst of load from other processes then spoils a round or two,
// not the comparison. Times still move with that load, so the figures that
// --check judges are instruction counts: the daemon and the floor peer run
// the small spec again under callgrind, on a stack of their own.
//
// Usage: road_bench [--check] [--blocklist-json FILE] [--daemon PATH]
//                   [--small-rounds N] [--large-rounds N]
//                   [--callgrind-dir DIR [--valgrind PATH] [--counted-rounds N]] [--no-timing] [--resume]
// --check exits with status 3 when a gated target is missed (or its figure
// is missing); the table is printed either way.
// --daemon runs PATH in place of the daemon built here, for example a script
// that runs it under a profiler (it gets the daemon's arguments, and no
// environment); fewer rounds keep such a run short.
// --callgrind-dir DIR counts instructions, with callgrind's files in DIR,
// where blocklist_bench --instructions has left blocklist.out.*; without it
// nothing is counted. --no-timing leaves out every timed figure. --resume
// runs the daemon with a state directory and LBSYNCD_RESUME=1, so that it
// keeps the revision of every event it handles (callgrind's files then show
// lb::KeptRevision::keep on its own).

#include <simdjson.h>

#include <algorithm>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <functional>
#include <iomanip>
#include <iostream>
#include <iterator>
#include <map>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "callgrind.hpp"
#include "dataplane-emulator/emulator.hpp"
#include "harness.hpp"
#include "replay.hpp"
#include "support/etcd_client.hpp"

namespace {

using namespace std::chrono_literals;
using bench::Clock;
using Millis = std::chrono::duration<double, std::milli>;

struct Settings {
  std::string daemonPath = LBSYNCD_BIN;
  std::string blocklistJSON;
  std::string callgrindDir;  // where the instruction counts go; none counted when empty
  std::string valgrind = "/usr/bin/valgrind";
  bool check = false;
  bool timing = true;   // false: the instruction counts alone
  bool resume = false;  // the daemon resumes from a state directory, keeping a revision per event
  int smallRounds = 1000;
  int largeRounds = 7;
  int countedRounds = 100;
};
constexpr int largePorts = 100;
constexpr int largeServers = 100;
constexpr auto idleWindow = 5s;
constexpr auto settle = 5ms;  // lets the daemon finish an event's tail before the next put

const std::string etcdPrefix = "/bench/";
const std::string specRoot = "/bench/config";
const std::string readyKey = specRoot + "/ready";
// What road_bench and floor_peer say to each other, outside the daemon's watch.
const std::string floorLoadKey = "/bench-floor/load";
const std::string floorGoKey = "/bench-floor/go";
const std::string floorCloseKey = "/bench-floor/close";
const std::string floorAckKey = "/bench-floor-ack";

std::string specKey(const std::string& name) { return specRoot + "/web/" + name + "/spec"; }
std::string statusKey(const std::string& name) { return specRoot + "/web/" + name + "/status"; }
std::string backendName(const std::string& name, int port) { return "web--" + name + "--" + std::to_string(port); }

// Ends the run. Thrown rather than exiting, so that the processes and
// directories made so far go with the stack.
struct Failure {
  std::string what;
};

[[noreturn]] void die(const std::string& what) { throw Failure{what}; }

template <class T>
T must(lb::Result<T> r, const std::string& what) {
  if (!r) die(what + ": " + r.error().text());
  return std::move(*r);
}

void must(const lb::Result<void>& r, const std::string& what) {
  if (!r) die(what + ": " + r.error().text());
}

// ---- documents ----

std::string server(const std::string& name, const std::string& address, int port) {
  return "\"" + name + "\":{\"address\":\"" + address + "\",\"port\":" + std::to_string(port) +
         R"(,"healthChecks":{"type":{"type":"tcp"},"intervalMilliseconds":2000,"rise":2,"fall":3}})";
}

// One port with three servers; `round` moves one server to another port so
// that every put is a change.
std::string smallSpec(int round) {
  return R"({"80":{"mode":"tcp","endpoints":{)" + server("s1", "10.0.0.1", 8000 + round % 1000) + "," +
         server("s2", "10.0.0.2", 8080) + "," + server("s3", "10.0.0.3", 8080) + "}}}";
}

// largePorts ports of largeServers servers each; or the same ports without servers.
std::string largeSpec(bool withServers) {
  std::string out = "{";
  for (int p = 0; p < largePorts; ++p) {
    if (p > 0) out += ',';
    out.append("\"").append(std::to_string(10000 + p)).append(R"(":{"mode":"tcp","endpoints":{)");
    for (int s = 0; withServers && s < largeServers; ++s) {
      if (s > 0) out += ',';
      const std::string address =
          std::string("10.").append(std::to_string(p)).append(".0.").append(std::to_string(s + 1));
      out.append(server(std::string("s").append(std::to_string(s)), address, 8080));
    }
    out += "}}";
  }
  return out + "}";
}

// The backends of the emulator at start, all empty.
dpemu::Backends seedBackends() {
  dpemu::Backends out;
  out[backendName("small", 80)] = {};
  for (int p = 0; p < largePorts; ++p) out[backendName("large", 10000 + p)] = {};
  return out;
}

// ---- observing ----

// Answers and commits as the emulator sees them, for its onRequest hook.
class RequestTap {
 public:
  void onRequest(const dpemu::Request& r, int status) {
    const auto at = Clock::now();
    std::lock_guard lock(mu_);
    statuses_.push_back(status);
    if (r.method == "PUT" && r.path.find("/transactions/") != std::string::npos) {
      commits_.push_back(at);
      cv_.notify_all();
    }
  }
  size_t commits() {
    std::lock_guard lock(mu_);
    return commits_.size();
  }
  // The time of commit number n (from 1), once it has arrived.
  std::optional<Clock::time_point> waitCommit(size_t n, std::chrono::milliseconds timeout) {
    std::unique_lock lock(mu_);
    if (!cv_.wait_for(lock, timeout, [&] { return commits_.size() >= n; })) return std::nullopt;
    return commits_[n - 1];
  }
  std::vector<long> takeStatuses() {
    std::lock_guard lock(mu_);
    return std::exchange(statuses_, {});
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<Clock::time_point> commits_;
  std::vector<long> statuses_;
};

// A minimal watcher of one key through our etcd client: it notes when each
// event is delivered, and does nothing else.
class KeyWatch {
 public:
  KeyWatch(etcd::KV& kv, const std::string& key) : stream_(kv.watch(key, false)), thread_([this] { run(); }) {}
  ~KeyWatch() {
    stream_->cancel();
    thread_.join();
  }

  // The delivery time of the first event seen whose key-value satisfies pred.
  std::optional<Clock::time_point> waitFor(const std::function<bool(const etcd::KeyValue&)>& pred,
                                           std::chrono::milliseconds timeout) {
    std::unique_lock lock(mu_);
    std::optional<Clock::time_point> found;
    cv_.wait_for(lock, timeout, [&] {
      for (const auto& [kv, at] : seen_) {
        if (pred(kv)) {
          found = at;
          return true;
        }
      }
      return false;
    });
    return found;
  }

 private:
  void run() {
    while (const auto resp = stream_->next()) {
      const auto at = Clock::now();
      std::lock_guard lock(mu_);
      for (const etcd::Event& ev : resp->events) seen_.emplace_back(ev.kv, at);
      cv_.notify_all();
    }
  }

  std::unique_ptr<etcd::WatchStream> stream_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::pair<etcd::KeyValue, Clock::time_point>> seen_;
  std::thread thread_;
};

std::function<bool(const etcd::KeyValue&)> statusOfVersion(int64_t specVersion) {
  const std::string needle = "\"specVersion\":" + std::to_string(specVersion) + ",";
  return [needle](const etcd::KeyValue& kv) { return kv.value.find(needle) != std::string::npos; };
}

// NaN for no samples, so that a figure that was not measured meets no target.
double median(std::vector<double> xs) {
  if (xs.empty()) return std::nan("");
  std::sort(xs.begin(), xs.end());
  const size_t n = xs.size();
  return n % 2 == 1 ? xs[n / 2] : (xs[n / 2 - 1] + xs[n / 2]) / 2;
}

// Nearest rank.
double percentile(std::vector<double> xs, double p) {
  if (xs.empty()) return std::nan("");
  std::sort(xs.begin(), xs.end());
  const size_t rank = static_cast<size_t>(std::ceil(p / 100 * static_cast<double>(xs.size())));
  return xs[std::max<size_t>(rank, 1) - 1];
}

// The count of the events of one kind, from many: they differ only by what
// the allocator and the wait for an answer do now and then (up to a few
// hundred instructions in the floor peer's eight thousand, a thousand in the
// daemon's), most of them by little and a few by more either way. The tenth
// percentile is the work that nearly every event does, and it comes out the
// same from one run to the next where the least moves with one unusually
// cheap event and the median with how many the allocator happened to slow.
double eventCount(const std::vector<double>& counts) { return percentile(counts, 10); }

double mib(int64_t kib) { return static_cast<double>(kib) / 1024; }

// ---- the figures ----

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
};

struct Stack {
  explicit Stack(bench::TempDir d) : dir(std::move(d)) {}
  std::unique_ptr<bench::Etcd> etcd;
  std::unique_ptr<testsupport::EtcdClient> kv;
  RequestTap tap;
  std::unique_ptr<dpemu::Emulator> emulator;
  bench::TempDir dir;
  std::unique_ptr<bench::Child> daemon;
  std::unique_ptr<bench::Child> floorPeer;
};

// Starts the daemon and puts the ready key, one put after another, until the
// daemon reports an event. Its watch began after the put of the revision
// before that event's was sent, and before the put of the event's returned.
// `command` is the daemon, or a program that runs it, with its arguments
// before the daemon's own.
// The daemon's environment: none, or with --resume a state directory of the
// stack's own and the resume turned on.
std::vector<std::string> daemonEnv(const Settings& settings, const Stack& s) {
  if (!settings.resume) return {};
  return {"STATE_DIRECTORY=" + s.dir.path(), "LBSYNCD_RESUME=1"};
}

void startDaemon(Stack& s, std::vector<std::string> command, std::chrono::seconds giveUpAfter, Figures& f,
                 const std::vector<std::string>& env) {
  const std::string dpURL = s.emulator->url() + "/";
  const auto spawned = Clock::now();
  for (const std::string& arg : {std::string("-etcd-endpoints"), s.etcd->endpoint(), std::string("-dataplane-url"),
                                 dpURL, std::string("-etcd-prefix"), etcdPrefix}) {
    command.push_back(arg);
  }
  s.daemon = must(bench::Child::start(command, env, s.dir.path() + "/lbsyncd.log"), "start lbsyncd");
  struct Put {
    Clock::time_point sent, returned;
  };
  std::map<int64_t, Put> puts;
  const auto giveUp = spawned + giveUpAfter;
  const std::string seen = R"("msg":"skipping event")";
  const std::string revField = R"("w_kv_mrev":)";
  for (;;) {
    if (Clock::now() > giveUp || !s.daemon->running()) die("lbsyncd did not start watching:\n" + s.daemon->logTail());
    const auto sent = Clock::now();
    const int64_t rev = must(s.kv->put(readyKey, ""), "put " + readyKey);
    puts[rev] = Put{sent, Clock::now()};
    const std::string log = s.daemon->log();
    const size_t at = log.find(seen);
    if (at == std::string::npos) continue;
    const size_t field = log.find(revField, at);
    if (field == std::string::npos) die("no w_kv_mrev in the daemon's log:\n" + log);
    const auto first = puts.find(std::strtoll(log.c_str() + field + revField.size(), nullptr, 10));
    if (first == puts.end()) die("the daemon saw a revision that was not put here:\n" + log);
    const auto before = first == puts.begin() ? first : std::prev(first);
    f.startToWatchMs = Millis(first->second.returned - spawned).count();
    f.startToWatchSpanMs = Millis(first->second.returned - before->second.sent).count();
    return;
  }
}

void measureIdle(Stack& s, Figures& f) {
  std::this_thread::sleep_for(1s);
  const bench::Usage before = must(bench::usageOf(s.daemon->pid()), "usage");
  std::this_thread::sleep_for(idleWindow);
  const bench::Usage after = must(bench::usageOf(s.daemon->pid()), "usage");
  f.cpuIdleMs = static_cast<double>((after.cpu - before.cpu).count());
  f.onCpuIdleMs = Millis(after.onCpu - before.onCpu).count();
  f.rssIdleMiB = mib(after.rssKiB);
  f.anonIdleMiB = mib(after.anonKiB);
}

using bench::Recording;

Recording takeRecording(Stack& s) {
  Recording r{s.emulator->requests(), s.tap.takeStatuses()};
  s.emulator->clearRequests();
  return r;
}

// The floor's own emulator, in the state in which the daemon's emulator was
// when the recordings it is sent began.
class FloorTarget {
 public:
  explicit FloorTarget(int64_t version)
      : emulator_(dpemu::Options{.backends = seedBackends(),
                                 .version = version,
                                 .onRequest = [this](const dpemu::Request& r, int st) { tap_.onRequest(r, st); }}) {
    must(emulator_.start(), "start the floor's emulator");
  }
  std::string url() const { return emulator_.url(); }
  RequestTap& tap() { return tap_; }

 private:
  RequestTap tap_;
  dpemu::Emulator emulator_;
};

// floor_peer, the least a peer does to turn a put into the same requests, in
// a process of its own as the daemon is; see floor_peer.cpp.
class FloorPeer {
 public:
  // `command` runs the peer, as for startDaemon.
  FloorPeer(Stack& s, std::vector<std::string> command, std::chrono::seconds giveUpAfter = 30s)
      : s_(s), acks_(*s.kv, floorAckKey), giveUpAfter_(giveUpAfter) {
    command.push_back(s.etcd->endpoint());
    s.floorPeer = must(bench::Child::start(command, {}, s.dir.path() + "/floor_peer.log"), "start floor_peer");
  }

  // Has the peer load a recording to send to `target`. The first load is put
  // again until the peer, still starting, has seen one.
  void load(const FloorTarget& target, const Recording& recording) {
    const std::string file = s_.dir.path() + "/recording";
    must(bench::saveRecording(file, recording), "save the recording");
    const auto giveUp = Clock::now() + giveUpAfter_;
    for (;;) {
      const int64_t rev = must(s_.kv->put(floorLoadKey, target.url() + "\n" + file), "put " + floorLoadKey);
      if (const auto ack = ackOf(rev, loaded_ ? std::chrono::milliseconds(giveUpAfter_) / 3 : 200ms)) {
        loaded_ = true;
        return expectDone(*ack, "load");
      }
      if (loaded_ || Clock::now() > giveUp || !s_.floorPeer->running()) die("floor_peer did not load:\n" + logTail());
    }
  }

  // Has the peer close its connection, which would hold up the stop of the
  // target's emulator.
  void close() {
    const int64_t rev = must(s_.kv->put(floorCloseKey, ""), "put " + floorCloseKey);
    const auto ack = ackOf(rev, 10s);
    if (!ack) die("floor_peer did not close:\n" + logTail());
    expectDone(*ack, "close");
  }

  // Puts the trigger and waits for the commit at `target`; gives the time
  // from the put's return to the commit's arrival.
  double run(FloorTarget& target, std::chrono::seconds timeout) {
    const size_t commitsBefore = target.tap().commits();
    const int64_t rev = must(s_.kv->put(floorGoKey, ""), "put " + floorGoKey);
    const auto from = Clock::now();
    const auto committed = target.tap().waitCommit(commitsBefore + 1, timeout);
    if (!committed) die("the floor made no commit:\n" + logTail());
    const auto ack = ackOf(rev, timeout);
    if (!ack) die("floor_peer did not report its replay:\n" + logTail());
    expectDone(*ack, "replay");
    return Millis(*committed - from).count();
  }

 private:
  // The peer's answer to the put of revision `rev`, "<rev> done" or
  // "<rev> failed: <why>", once it has come.
  std::optional<std::string> ackOf(int64_t rev, std::chrono::milliseconds timeout) {
    const std::string prefix = std::to_string(rev) + " ";
    std::string ack;
    const auto matches = [&](const etcd::KeyValue& kv) {
      if (kv.value.starts_with(prefix)) ack = kv.value;
      return !ack.empty();
    };
    if (!acks_.waitFor(matches, timeout)) return std::nullopt;
    return ack;
  }

  void expectDone(const std::string& ack, const std::string& what) {
    if (!ack.ends_with(" done")) die("floor_peer's " + what + ": " + ack + "\n" + logTail());
  }

  std::string logTail() const { return s_.floorPeer->logTail(); }

  Stack& s_;
  KeyWatch acks_;
  std::chrono::seconds giveUpAfter_;
  bool loaded_ = false;
};

// The small spec's latency, from the put's return to the commit's arrival,
// and the floor's for the requests the daemon sent one round earlier, sent
// to an emulator that went through the same rounds. Which of the two runs
// first alternates from round to round, so that neither always meets the
// other's tail.
void measureSpecLatency(Stack& s, FloorPeer& floor, int rounds, Figures& f, std::chrono::seconds timeout = 10s) {
  KeyWatch status(*s.kv, statusKey("small"));
  FloorTarget target(s.emulator->version());
  const auto runFloor = [&] {
    f.specFloorMs.push_back(floor.run(target, timeout));
    std::this_thread::sleep_for(settle);
  };
  for (int round = 0; round <= rounds; ++round) {
    const bool floorFirst = round % 2 == 1;
    if (floorFirst) runFloor();

    takeRecording(s);
    const size_t commitsBefore = s.tap.commits();
    must(s.kv->put(specKey("small"), smallSpec(round)), "put small spec");
    const auto specFrom = Clock::now();
    const auto committed = s.tap.waitCommit(commitsBefore + 1, timeout);
    if (!committed) die("no commit for small spec round " + std::to_string(round) + ":\n" + s.daemon->logTail());
    // Round 0 only records the requests for the floor's first round.
    if (round > 0) f.specMs.push_back(Millis(*committed - specFrom).count());
    if (!status.waitFor(statusOfVersion(round + 1), timeout)) {
      die("no status for small spec round " + std::to_string(round));
    }
    const Recording recorded = takeRecording(s);
    f.smallRequests = recorded.requests.size();
    std::this_thread::sleep_for(settle);

    if (round > 0 && !floorFirst) runFloor();
    floor.load(target, recorded);
  }
  floor.close();
}

// Each round applies the large spec to empty backends (emptied again by the
// round before), timed from the put's return to the commit's arrival; then
// the floor peer sends the very requests the daemon sent to a fresh emulator
// in the state the daemon's was in.
void measureLargeSpec(Stack& s, FloorPeer& floor, int rounds, Figures& f) {
  KeyWatch status(*s.kv, statusKey("large"));
  const std::string full = largeSpec(true);
  const std::string empty = largeSpec(false);
  f.largeSpecBytes = full.size();
  int64_t version = 0;
  for (int round = 0; round < rounds; ++round) {
    if (round > 0) {
      must(s.kv->put(specKey("large"), empty), "put empty large spec");
      if (!status.waitFor(statusOfVersion(++version), 120s)) die("no status for the emptying spec");
    }
    const int64_t configVersion = s.emulator->version();
    takeRecording(s);
    const size_t commitsBefore = s.tap.commits();
    must(s.kv->put(specKey("large"), full), "put large spec");
    const auto from = Clock::now();
    const auto committed = s.tap.waitCommit(commitsBefore + 1, 120s);
    if (!committed) die("no commit for the large spec:\n" + s.daemon->logTail());
    f.largeMs.push_back(Millis(*committed - from).count());
    if (!status.waitFor(statusOfVersion(++version), 120s)) die("no status for the large spec");
    if (s.daemon->log().find("applySpec failed") != std::string::npos)
      die("lbsyncd failed a spec:\n" + s.daemon->logTail());

    const Recording recorded = takeRecording(s);
    f.largeRequests = recorded.requests.size();
    FloorTarget target(configVersion);
    floor.load(target, recorded);
    std::this_thread::sleep_for(settle);
    f.largeFloorMs.push_back(floor.run(target, 120s));
    floor.close();
  }
  std::this_thread::sleep_for(100ms);
  const bench::Usage u = must(bench::usageOf(s.daemon->pid()), "usage");
  f.rssLargeMiB = mib(u.rssKiB);
  f.anonLargeMiB = mib(u.anonKiB);
  f.hwmLargeMiB = mib(u.hwmKiB);
}

// ---- the blocklist figures, from Google Benchmark's JSON ----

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

struct BlocklistRow {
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
  if (parser.load(path).get(doc) != simdjson::SUCCESS) die("cannot read " + path);
  simdjson::dom::array benchmarks;
  if (doc["benchmarks"].get_array().get(benchmarks) != simdjson::SUCCESS) die("no benchmarks in " + path);
  for (simdjson::dom::object b : benchmarks) {
    std::string_view aggregate;
    if (b["aggregate_name"].get(aggregate) != simdjson::SUCCESS || aggregate != "median") continue;
    const std::string_view unit = b["time_unit"].get_string().value();
    const double scale = unit == "ns" ? 1e-9 : unit == "us" ? 1e-6 : unit == "ms" ? 1e-3 : 1;
    const std::string_view run = b["run_name"].get_string().value();
    const size_t settings = run.find('/', run.find('/', run.find('/') + 1) + 1);
    BlocklistRow row{b["real_time"].get_double().value() * scale, 0, {}};
    for (auto [key, value] : b) {
      double number = 0;
      if (value.get_double().get(number) != simdjson::SUCCESS) continue;
      if (key == "bytes_per_second") row.bytesPerSecond = number;
      row.counters[std::string(key)] = number;
    }
    out[std::string(run.substr(0, settings))] = std::move(row);
  }
  return out;
}

// Records count → figure. "blocklist/interleaved/<records>", whose every
// repetition runs both roads in turn and whose median counters give the
// median of the per-round ratios ("ratio") and the two roads' rates
// ("lbsyncd_bytes_per_second", "floor_bytes_per_second", "bytes"), is taken
// where present; otherwise the ratio of the two roads' separate medians.
std::map<std::string, BlocklistFigure> readBlocklist(const std::string& path) {
  const std::map<std::string, BlocklistRow> rows = readBlocklistMedians(path);
  std::map<std::string, BlocklistFigure> out;
  for (const char* records : {"20000", "1000000"}) {
    if (const auto i = rows.find(std::string("blocklist/interleaved/") + records); i != rows.end()) {
      const auto& c = i->second.counters;
      const auto counter = [&](const char* name) {
        const auto at = c.find(name);
        if (at == c.end()) die(std::string("no counter ") + name + " in blocklist/interleaved/" + records);
        return at->second;
      };
      out[records] = BlocklistFigure{counter("ratio"),
                                     counter("ratio_with_dir_sync"),
                                     counter("dir_sync_seconds") * 1e3,
                                     counter("lbsyncd_bytes_per_second"),
                                     counter("floor_bytes_per_second"),
                                     counter("bytes"),
                                     true,
                                     c.contains("load_average") ? c.at("load_average") : std::nan("")};
      continue;
    }
    const auto daemon = rows.find(std::string("blocklist/lbsyncd/") + records);
    const auto floor = rows.find(std::string("blocklist/floor/") + records);
    if (daemon == rows.end() || floor == rows.end()) continue;
    out[records] = BlocklistFigure{.ratio = daemon->second.seconds / floor->second.seconds,
                                   .bytesPerSecond = daemon->second.bytesPerSecond,
                                   .floorBytesPerSecond = floor->second.bytesPerSecond,
                                   .bytes = daemon->second.bytesPerSecond * daemon->second.seconds,
                                   .interleaved = false};
  }
  return out;
}

// ---- the table ----

std::string fixed(double v, int digits) {
  std::ostringstream s;
  s << std::fixed << std::setprecision(digits) << v;
  return s.str();
}

std::string signedFixed(double v, int digits) { return (v >= 0 ? "+" : "") + fixed(v, digits); }

struct Table {
  std::vector<std::vector<std::string>> rows{{"measure", "lbsyncd", "floor", "added / ratio", "target", "met", "load"}};
  void add(std::vector<std::string> row) { rows.push_back(std::move(row)); }
  void print() const {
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
std::string shownVerdict(bool met) { return met ? "(yes)" : "(no)"; }

// The targets, each checked against a figure measured beside its floor.
constexpr double ownShareTargetMs = 0.05;
constexpr double largeRatioTarget = 1.05;
constexpr double blocklistRatioTarget = 1.25;
constexpr double privateAfterLargeTargetMiB = 8;
constexpr double privateIdleTargetMiB = 3;
constexpr double ownInstructionsTarget = 120000;
constexpr double blocklistInstructionRatioTarget = 1.5;
constexpr size_t gatedBlocklistRecords = 20000;  // the target's value size

// Adds rows; a gated row whose target is missed is counted.
struct Checked {
  Table& t;
  int missed = 0;
  void gated(std::vector<std::string> row, bool met, std::string load = "") {
    if (!met) ++missed;
    row.push_back(verdict(met));
    row.push_back(std::move(load));
    t.add(std::move(row));
  }
  void timed(std::vector<std::string> row, bool met, double load) {
    row.push_back(shownVerdict(met));
    row.push_back(fixed(load, 2));
    t.add(std::move(row));
  }
};

std::string x(double ratio) { return "x" + fixed(ratio, 2); }

void addBlocklistRows(Checked& c, const std::map<std::string, BlocklistFigure>& figures) {
  for (const char* records : {"20000", "1000000"}) {
    const std::string what = std::string("blocklist ") + records + " records";
    const auto f = figures.find(records);
    if (f == figures.end()) {
      c.t.add({what + ": not timed", "", "", "", "<= " + x(blocklistRatioTarget), "", ""});
      continue;
    }
    const BlocklistFigure& b = f->second;
    c.timed({what + " (" + fixed(b.bytes / 1e6, 1) + " MB), MB/s" +
                 (b.interleaved ? ", median of per-round ratios" : ", ratio of separate medians"),
             fixed(b.bytesPerSecond / 1e6, 0), fixed(b.floorBytesPerSecond / 1e6, 0), x(b.ratio),
             "<= " + x(blocklistRatioTarget)},
            b.ratio <= blocklistRatioTarget, b.loadAverage);
    if (!std::isnan(b.ratioWithDirSync)) {
      c.t.add({"  against the floor with the directory sync too (" + fixed(b.dirSyncMs, 2) + " ms a round)", "", "",
               x(b.ratioWithDirSync), "", "", ""});
    }
  }
}

// ---- instructions ----

// Counted by callgrind; per event (see eventCount) or per record.
struct InstructionFigures {
  bool counted = false;
  size_t specEvents = 0, floorEvents = 0;
  double specOwn = std::nan(""), floorOwn = std::nan("");
  double specNetwork = std::nan(""), floorNetwork = std::nan("");  // libcurl and gRPC
  // Per record, the road's and the floor's, by the value's size in records.
  std::map<size_t, std::pair<double, double>> blocklistPerRecord;
};

std::string thousands(double v) {
  if (std::isnan(v)) return "-";
  const std::string digits = fixed(v, 0);
  std::string out;
  for (size_t i = 0; i < digits.size(); ++i) {
    if (i > 0 && (digits.size() - i) % 3 == 0) out += ' ';
    out += digits[i];
  }
  return out;
}

void addInstructionRows(Checked& c, const InstructionFigures& n) {
  const std::string target = "<= " + thousands(ownInstructionsTarget);
  if (!n.counted) {
    c.gated({"instructions: not counted (bench/run counts them under callgrind)", "", "", "", target}, false);
    return;
  }
  c.gated({"instructions per small-spec event, own code from the etcd event to the commit (events: " +
               std::to_string(n.specEvents) + ", " + std::to_string(n.floorEvents) + ")",
           thousands(n.specOwn), thousands(n.floorOwn), "", target},
          n.specOwn <= ownInstructionsTarget);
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
      c.t.add({row[0], row[1], row[2], row[3], "", "", ""});
    }
  }
}

// Prints the table; gives the number of gated targets missed.
int printTable(const Figures& f, const std::map<std::string, BlocklistFigure>& blocklist,
               const InstructionFigures& instructions) {
  Table t;
  Checked c{t};
  addInstructionRows(c, instructions);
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
    for (size_t i = 0; i < f.specMs.size(); ++i) ownMs.push_back(f.specMs[i] - f.specFloorMs[i]);
    const double own = median(ownMs);
    c.timed({"  lbsyncd's own share, median of per-round differences, ms", fixed(own, 3), "", "",
             "<= " + fixed(ownShareTargetMs, 3)},
            own <= ownShareTargetMs, f.loadSmall);
  }
  if (!f.largeMs.empty()) {
    std::vector<double> largeRatios;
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
    c.gated({"  of which private (not mapped files), MiB", fixed(f.anonIdleMiB, 2), "", "",
             "< " + fixed(privateIdleTargetMiB, 0) + " MiB"},
            f.anonIdleMiB < privateIdleTargetMiB);
    t.add({"resident memory after large spec (peak), MiB",
           fixed(f.rssLargeMiB, 1) + " (" + fixed(f.hwmLargeMiB, 1) + ")", "", "", "", "", ""});
    c.gated({"  of which private, MiB", fixed(f.anonLargeMiB, 2), "", "",
             "<= " + fixed(privateAfterLargeTargetMiB, 0) + " MiB"},
            f.anonLargeMiB <= privateAfterLargeTargetMiB);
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
  }
  t.print();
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
  return c.missed;
}

// A fresh stack for a run: etcd, the client of this process, the emulator.
void startStack(Stack& s) {
  s.etcd = must(bench::Etcd::start(), "start etcd");
  etcd::Config config;
  config.endpoints = {s.etcd->endpoint()};
  s.kv = must(testsupport::EtcdClient::connect(config), "connect to etcd");
  s.emulator = std::make_unique<dpemu::Emulator>(
      dpemu::Options{.backends = seedBackends(),
                     .onRequest = [&tap = s.tap](const dpemu::Request& r, int st) { tap.onRequest(r, st); }});
  must(s.emulator->start(), "start emulator");
}

// The timed figures; the blocklist ones are read from a file.
Figures measure(const Settings& settings) {
  Stack s(must(bench::TempDir::make("road"), "temp dir"));
  startStack(s);
  Figures f;
  std::cerr << "road_bench: start and idle\n";
  startDaemon(s, {settings.daemonPath}, 30s, f, daemonEnv(settings, s));
  measureIdle(s, f);
  f.loadIdle = bench::loadAverage();
  std::cerr << "road_bench: spec latency\n";
  FloorPeer floor(s, {FLOOR_PEER_BIN});
  measureSpecLatency(s, floor, settings.smallRounds, f);
  f.loadSmall = bench::loadAverage();
  if (settings.largeRounds > 0) {
    std::cerr << "road_bench: large spec\n";
    measureLargeSpec(s, floor, settings.largeRounds, f);
    f.loadLarge = bench::loadAverage();
  }
  return f;
}

// valgrind running `program` under callgrind, counting only inside the
// `toggles` (each switches counting on at its entry and back at its exit,
// so a toggle inside another one leaves its own instructions out), with a
// dump of the counts after each call of `dumpAfter`.
std::vector<std::string> underCallgrind(const std::string& valgrind, const std::string& outFile,
                                        const std::vector<std::string>& toggles, const std::string& dumpAfter,
                                        const std::string& program) {
  std::vector<std::string> command{valgrind, "--tool=callgrind", "--log-file=" + outFile + ".log",
                                   "--callgrind-out-file=" + outFile, "--collect-atstart=no"};
  for (const std::string& t : toggles) command.push_back("--toggle-collect=" + t);
  command.push_back("--dump-after=" + dumpAfter);
  command.push_back(program);
  return command;
}

std::string functionOf(const std::string& binary, const std::string& name) {
  return must(bench::functionSignature(binary, name), "the function callgrind is to watch");
}

// The own and the libcurl-and-gRPC instructions of each per-call dump (not
// the one at exit) for which `keep` holds.
void perEvent(const std::string& outFile, const std::function<bool(const bench::CallgrindDump&)>& keep,
              std::vector<double>& own, std::vector<double>& network) {
  const std::vector<bench::CallgrindDump> dumps =
      must(bench::readCallgrindDumps(outFile, bench::isNetworkLibrary), "read callgrind's dumps");
  for (const bench::CallgrindDump& d : dumps) {
    if (!d.trigger.starts_with("--dump-after=") || !keep(d)) continue;
    own.push_back(static_cast<double>(d.own()));
    network.push_back(static_cast<double>(d.foreignInstructions));
  }
}

// The daemon and the floor peer run the small spec under callgrind, on a
// stack of their own; each spec event is dumped on its own. The daemon
// counts from the entry into handleResponse (the watch response in hand) to
// the return of handleEvent, leaving out the status write-back after the
// commit and the note to the service manager; the peer counts its replay.
void countSpecInstructions(const Settings& settings, InstructionFigures& n) {
  const std::string daemonOut = settings.callgrindDir + "/lbsyncd.out";
  const std::string floorOut = settings.callgrindDir + "/floor_peer.out";
  const std::string watcher = "be::backendWatcher::";
  const std::vector<std::string> daemonToggles{functionOf(LBSYNCD_BIN, watcher + "handleResponse"),
                                               functionOf(LBSYNCD_BIN, watcher + "writeStatus"),
                                               functionOf(LBSYNCD_BIN, "service::Notifier::outcome")};
  const std::string handleEvent = functionOf(LBSYNCD_BIN, watcher + "handleEvent");
  const std::string replay = functionOf(FLOOR_PEER_BIN, "(anonymous namespace)::Peer::go");
  {
    Stack s(must(bench::TempDir::make("count"), "temp dir"));
    startStack(s);
    Figures ignored;
    // Under callgrind a process starts, and first runs each piece of code, many times slower.
    startDaemon(s, underCallgrind(settings.valgrind, daemonOut, daemonToggles, handleEvent, LBSYNCD_BIN), 300s, ignored,
                daemonEnv(settings, s));
    FloorPeer floor(s, underCallgrind(settings.valgrind, floorOut, {replay}, replay, FLOOR_PEER_BIN), 300s);
    measureSpecLatency(s, floor, settings.countedRounds, ignored, 120s);
    // Stopped by a signal, both write their last dump and end.
    if (!s.daemon->stop(120s)) die("lbsyncd under callgrind did not stop:\n" + s.daemon->logTail());
    if (!s.floorPeer->stop(120s)) die("floor_peer under callgrind did not stop:\n" + s.floorPeer->logTail());
  }
  std::vector<double> own, network, floorOwn, floorNetwork;
  perEvent(
      daemonOut, [&](const bench::CallgrindDump& d) { return d.names(watcher + "applySpec("); }, own, network);
  perEvent(
      floorOut, [](const bench::CallgrindDump&) { return true; }, floorOwn, floorNetwork);
  // Every round applies one spec, and round 0 one more.
  const auto rounds = static_cast<size_t>(settings.countedRounds);
  if (own.size() != rounds + 1) {
    die("callgrind dumped " + std::to_string(own.size()) + " spec events of lbsyncd, not " +
        std::to_string(rounds + 1) + " (see " + daemonOut + ".log)");
  }
  if (floorOwn.size() != rounds) {
    die("callgrind dumped " + std::to_string(floorOwn.size()) + " replays of floor_peer, not " +
        std::to_string(rounds) + " (see " + floorOut + ".log)");
  }
  n.specEvents = own.size();
  n.floorEvents = floorOwn.size();
  n.specOwn = eventCount(own);
  n.specNetwork = eventCount(network);
  n.floorOwn = eventCount(floorOwn);
  n.floorNetwork = eventCount(floorNetwork);
}

// The blocklist roads' counts, from the dumps of blocklist_bench --instructions
// ("blocklist <road> <records> <runs>").
void readBlocklistInstructions(const Settings& settings, InstructionFigures& n) {
  const std::string outFile = settings.callgrindDir + "/blocklist.out";
  const std::vector<bench::CallgrindDump> dumps =
      must(bench::readCallgrindDumps(outFile, bench::isNetworkLibrary), "read blocklist_bench's dumps");
  for (const bench::CallgrindDump& d : dumps) {
    std::istringstream name(d.trigger);
    std::string client, request, what, road;
    size_t records = 0, runs = 0;
    if (!(name >> client >> request >> what >> road >> records >> runs) || what != "blocklist" || runs == 0) continue;
    const double perRecord = static_cast<double>(d.instructions) / static_cast<double>(records * runs);
    auto& [roadCount, floorCount] = n.blocklistPerRecord.try_emplace(records, std::nan(""), std::nan("")).first->second;
    if (road == "lbsyncd") roadCount = perRecord;
    if (road == "floor") floorCount = perRecord;
  }
  const auto gated = n.blocklistPerRecord.find(gatedBlocklistRecords);
  if (gated == n.blocklistPerRecord.end() || std::isnan(gated->second.first) || std::isnan(gated->second.second)) {
    die("no blocklist counts for " + std::to_string(gatedBlocklistRecords) + " records in " + outFile +
        " (bench/run makes them)");
  }
}

InstructionFigures countInstructions(const Settings& settings) {
  InstructionFigures n;
  if (settings.callgrindDir.empty()) return n;
  std::cerr << "road_bench: instructions, under callgrind\n";
  countSpecInstructions(settings, n);
  readBlocklistInstructions(settings, n);
  n.counted = true;
  return n;
}

std::optional<Settings> parseArgs(int argc, char** argv) {
  Settings out;
  const auto count = [](const char* text) -> std::optional<int> {
    char* end = nullptr;
    const long n = std::strtol(text, &end, 10);
    if (*end != '\0' || n < 1 || n > 100000) return std::nullopt;
    return static_cast<int>(n);
  };
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    const bool hasValue = i + 1 < argc;
    if (arg == "--check") {
      out.check = true;
    } else if (arg == "--blocklist-json" && hasValue) {
      out.blocklistJSON = argv[++i];
    } else if (arg == "--daemon" && hasValue) {
      out.daemonPath = argv[++i];
    } else if (arg == "--callgrind-dir" && hasValue) {
      out.callgrindDir = argv[++i];
    } else if (arg == "--valgrind" && hasValue) {
      out.valgrind = argv[++i];
    } else if (arg == "--no-timing") {
      out.timing = false;
    } else if (arg == "--resume") {
      out.resume = true;
    } else if (arg == "--small-rounds" && hasValue && count(argv[i + 1])) {
      out.smallRounds = *count(argv[++i]);
    } else if (arg == "--large-rounds" && hasValue && std::string_view(argv[i + 1]) == "0") {
      out.largeRounds = 0;  // for profiling the small spec alone
      ++i;
    } else if (arg == "--large-rounds" && hasValue && count(argv[i + 1])) {
      out.largeRounds = *count(argv[++i]);
    } else if (arg == "--counted-rounds" && hasValue && count(argv[i + 1])) {
      out.countedRounds = *count(argv[++i]);
    } else {
      return std::nullopt;
    }
  }
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  const std::optional<Settings> settings = parseArgs(argc, argv);
  if (!settings) {
    std::cerr << "usage: road_bench [--check] [--blocklist-json FILE] [--daemon PATH] [--small-rounds N] "
                 "[--large-rounds N]\n"
                 "                  [--callgrind-dir DIR [--valgrind PATH] [--counted-rounds N]] [--no-timing] "
                 "[--resume]\n";
    return 2;
  }
  try {
    const Figures f = settings->timing ? measure(*settings) : Figures{};
    const InstructionFigures n = countInstructions(*settings);
    const int missed = printTable(f,
                                  settings->blocklistJSON.empty() ? std::map<std::string, BlocklistFigure>{}
                                                                  : readBlocklist(settings->blocklistJSON),
                                  n);
    if (settings->check && missed > 0) {
      std::cerr << "road_bench: " << missed << " target" << (missed == 1 ? "" : "s") << " missed\n";
      return 3;
    }
  } catch (const Failure& failure) {
    std::cerr << "road_bench: " << failure.what << "\n";
    return 1;
  }
}
