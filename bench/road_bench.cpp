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
//                   [--callgrind-dir DIR [--valgrind PATH] [--counted-rounds N]] [--no-timing]
//                   [--metrics-on] [--resume]
// --check exits with status 3 when a gated target is missed (or its figure
// is missing); the table is printed either way.
// --daemon runs PATH in place of the daemon built here, for example a script
// that runs it under a profiler (it gets the daemon's arguments, and no
// environment); fewer rounds keep such a run short.
// --callgrind-dir DIR counts instructions, with callgrind's files in DIR,
// where blocklist_bench --instructions has left blocklist.out.*; without it
// nothing is counted. --no-timing leaves out every timed figure.
// --metrics-on runs every daemon with its metrics served (LBSYNCD_METRICS_LISTEN),
// for their instruction counts. --resume runs the daemon with a state
// directory and LBSYNCD_RESUME=1, so that it keeps the revision of every
// event it handles (callgrind's files then show lb::KeptRevision::keep on
// its own).
//
// This file holds the scenarios, their timing and the callgrind counts; the
// stack they run on is in road_stack.*, the figures they take in
// road_figures.*, the table that shows them in road_report.*.

#include <curl/curl.h>

#include <cstdlib>
#include <fstream>
#include <functional>
#include <iostream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "callgrind.hpp"
#include "failure.hpp"
#include "process_usage.hpp"
#include "road_figures.hpp"
#include "road_report.hpp"
#include "road_stack.hpp"
#include "support/files.hpp"

namespace {

using namespace std::chrono_literals;
using namespace bench;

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
  // The daemon's environment: empty, or the metrics setting (--metrics-on).
  std::vector<std::string> daemonEnvironment;
};
const std::string metricsSetting = "LBSYNCD_METRICS_LISTEN=127.0.0.1:0";
constexpr auto settle = 5ms;  // lets the daemon finish an event's tail before the next put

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

double mib(int64_t kib) { return static_cast<double>(kib) / 1024; }

void measureIdle(Stack& s, Figures& f) {
  std::this_thread::sleep_for(1s);
  const Usage before = must(usageOf(s.daemon->pid()), "usage");
  std::this_thread::sleep_for(idleWindow);
  const Usage after = must(usageOf(s.daemon->pid()), "usage");
  f.cpuIdleMs = static_cast<double>((after.cpu - before.cpu).count());
  f.onCpuIdleMs = Millis(after.onCpu - before.onCpu).count();
  f.rssIdleMiB = mib(after.rssKiB);
  f.anonIdleMiB = mib(after.anonKiB);
}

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
    if (!committed) die("no commit for small spec round " + std::to_string(round) + ":\n" + logTail(*s.daemon));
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
    if (!committed) die("no commit for the large spec:\n" + logTail(*s.daemon));
    f.largeMs.push_back(Millis(*committed - from).count());
    if (!status.waitFor(statusOfVersion(++version), 120s)) die("no status for the large spec");
    if (s.daemon->stderrText().find("applySpec failed") != std::string::npos)
      die("lbsyncd failed a spec:\n" + logTail(*s.daemon));

    const Recording recorded = takeRecording(s);
    f.largeRequests = recorded.requests.size();
    FloorTarget target(configVersion);
    floor.load(target, recorded);
    std::this_thread::sleep_for(settle);
    f.largeFloorMs.push_back(floor.run(target, 120s));
    floor.close();
  }
  std::this_thread::sleep_for(100ms);
  const Usage u = must(usageOf(s.daemon->pid()), "usage");
  f.rssLargeMiB = mib(u.rssKiB);
  f.anonLargeMiB = mib(u.anonKiB);
  f.hwmLargeMiB = mib(u.hwmKiB);
}

// The daemon's environment on stack s: the settings' own and, with --resume,
// a state directory of the stack's own with the resume turned on.
std::vector<std::string> environmentFor(const Settings& settings, const Stack& s) {
  std::vector<std::string> env = settings.daemonEnvironment;
  if (settings.resume) {
    env.push_back("STATE_DIRECTORY=" + s.dir.path());
    env.push_back("LBSYNCD_RESUME=1");
  }
  return env;
}

// ---- the daemon with its metrics served ----

int threadsOf(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(in, line);) {
    if (line.starts_with("Threads:")) return std::atoi(line.c_str() + 8);
  }
  return 0;
}

// GET /metrics once; whether it answered 200.
bool scrapeOnce(int port) {
  CURL* h = curl_easy_init();
  if (h == nullptr) return false;
  const std::string url = "http://127.0.0.1:" + std::to_string(port) + "/metrics";
  curl_easy_setopt(h, CURLOPT_URL, url.c_str());
  curl_easy_setopt(h, CURLOPT_PROXY, "");
  curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, 5000L);
  curl_easy_setopt(
      h, CURLOPT_WRITEFUNCTION, +[](char*, size_t size, size_t n, void*) { return size * n; });
  long status = 0;
  const bool ok = curl_easy_perform(h) == CURLE_OK &&
                  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status) == CURLE_OK && status == 200;
  curl_easy_cleanup(h);
  return ok;
}

// The idle figures again with LBSYNCD_METRICS_LISTEN set, on a stack of its
// own (nothing scrapes while the idle CPU is counted), then the private
// memory after 200 scrapes; and the threads of each daemon.
void measureMetricsOn(Stack& off, Figures& f) {
  f.metricsOn.threadsOff = threadsOf(off.daemon->pid());
  Stack s(runDir("metrics"));
  s.daemonEnvironment = {metricsSetting};
  startStack(s);
  Figures on;
  startDaemon(s, {LBSYNCD_BIN}, 30s, on);
  measureIdle(s, on);
  f.metricsOn.loadIdle = loadAverage();
  f.metricsOn.threadsOn = threadsOf(s.daemon->pid());
  f.metricsOn.anonIdleMiB = on.anonIdleMiB;
  f.metricsOn.cpuIdleMs = on.cpuIdleMs;
  f.metricsOn.onCpuIdleMs = on.onCpuIdleMs;
  const std::string log = must(testsupport::readFile(s.dir.path() + "/lbsyncd.log"), "read the daemon's log");
  const std::string field = R"("metrics_address":"127.0.0.1:)";
  const size_t at = log.find(field);
  if (at == std::string::npos) die("no serving metrics record in the daemon's log:\n" + log);
  const int port = std::atoi(log.c_str() + at + field.size());
  for (int i = 0; i < 200; ++i) {
    if (!scrapeOnce(port)) die("a scrape of the daemon's metrics failed:\n" + logTail(*s.daemon));
  }
  f.metricsOn.anonAfterScrapesMiB = mib(must(usageOf(s.daemon->pid()), "usage").anonKiB);
  f.metricsOn.measured = true;
}

// The timed figures; the blocklist ones are read from a file.
Figures measure(const Settings& settings) {
  Stack s(runDir("road"));
  s.daemonEnvironment = environmentFor(settings, s);
  startStack(s);
  Figures f;
  std::cerr << "road_bench: start and idle\n";
  startDaemon(s, {settings.daemonPath}, 30s, f);
  measureIdle(s, f);
  f.loadIdle = loadAverage();
  measureMetricsOn(s, f);
  std::cerr << "road_bench: spec latency\n";
  FloorPeer floor(s, {FLOOR_PEER_BIN});
  measureSpecLatency(s, floor, settings.smallRounds, f);
  f.loadSmall = loadAverage();
  if (settings.largeRounds > 0) {
    std::cerr << "road_bench: large spec\n";
    measureLargeSpec(s, floor, settings.largeRounds, f);
    f.loadLarge = loadAverage();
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
  return must(functionSignature(binary, name), "the function callgrind is to watch");
}

// The own and the libcurl-and-gRPC instructions of each per-call dump (not
// the one at exit) for which `keep` holds.
void perEvent(const std::string& outFile, const std::function<bool(const CallgrindDump&)>& keep,
              std::vector<double>& own, std::vector<double>& network) {
  const std::vector<CallgrindDump> dumps =
      must(readCallgrindDumps(outFile, isNetworkLibrary), "read callgrind's dumps");
  for (const CallgrindDump& d : dumps) {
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
    Stack s(runDir("count"));
    s.daemonEnvironment = environmentFor(settings, s);
    startStack(s);
    Figures ignored;
    // Under callgrind a process starts, and first runs each piece of code, many times slower.
    startDaemon(s, underCallgrind(settings.valgrind, daemonOut, daemonToggles, handleEvent, LBSYNCD_BIN), 300s,
                ignored);
    FloorPeer floor(s, underCallgrind(settings.valgrind, floorOut, {replay}, replay, FLOOR_PEER_BIN), 300s);
    measureSpecLatency(s, floor, settings.countedRounds, ignored, 120s);
    // Stopped by a signal, both write their last dump and end.
    if (!stop(*s.daemon, 120s)) die("lbsyncd under callgrind did not stop:\n" + logTail(*s.daemon));
    if (!stop(*s.floorPeer, 120s)) die("floor_peer under callgrind did not stop:\n" + logTail(*s.floorPeer));
  }
  std::vector<double> own, network, floorOwn, floorNetwork;
  perEvent(
      daemonOut, [&](const CallgrindDump& d) { return d.names(watcher + "applySpec("); }, own, network);
  perEvent(
      floorOut, [](const CallgrindDump&) { return true; }, floorOwn, floorNetwork);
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
  const std::vector<CallgrindDump> dumps =
      must(readCallgrindDumps(outFile, isNetworkLibrary), "read blocklist_bench's dumps");
  for (const CallgrindDump& d : dumps) {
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
    } else if (arg == "--metrics-on") {
      out.daemonEnvironment = {metricsSetting};
    } else if (arg == "--resume") {
      out.resume = true;
    } else if (arg == "--no-timing") {
      out.timing = false;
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
                 "[--metrics-on] [--resume]\n";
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
