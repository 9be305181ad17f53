// lbsyncd: keeps HAProxy's backends in line with the specs stored in etcd
// and HAProxy's blocklist file in line with one etcd key.

#include <malloc.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "acls/blocklist_watcher.hpp"
#include "acls/blocklist_writer.hpp"
#include "be/watcher.hpp"
#include "dataplane/client.hpp"
#include "deployment.hpp"
#include "etcd/client.hpp"
#include "flags.hpp"
#include "logutil/logger.hpp"
#include "metrics/metrics.hpp"
#include "service.hpp"
#include "util/context.hpp"
#include "util/core_dumps.hpp"
#include "util/kept_revision.hpp"
#include "util/path.hpp"
#include "util/quote.hpp"

namespace {

using namespace std::chrono_literals;

constexpr auto etcdDialTimeout = 5s;
constexpr auto blocklistTTL = 1h;
constexpr const char* blocklistPath = "/etc/haproxy/www-blocklist";

// The endpoint list is taken as given: no trimming, empty pieces stay.
std::vector<std::string> splitEndpoints(const std::string& value) {
  std::vector<std::string> out;
  size_t start = 0;
  for (;;) {
    const size_t comma = value.find(',', start);
    out.push_back(value.substr(start, comma - start));
    if (comma == std::string::npos) return out;
    start = comma + 1;
  }
}

std::string inDirectory(const std::string& dir, const std::string& name) {
  return dir + (dir.ends_with('/') ? "" : "/") + name;
}

// The service manager is told the daemon is ready at the latest this long
// after the start, with the watches open or not: as long as the first
// warning of an etcd outage takes.
constexpr auto readyAtLatest = 5000ms;

// A stop ends the process within this bound, whatever etcd and the Data
// Plane API do (the service manager's own limit is longer).
constexpr auto stopBound = 4000ms;

// Runs a watch again whenever it returns, until a stop is requested. A watch
// that keeps returning at once would otherwise spin a core and flood the log,
// so restarts back off from 100 ms to 10 s; a watch that ran for a minute
// starts the back-off anew.
template <class Watch>
void runUntilStopped(const logutil::MessageLogger& slog, const lb::Context& ctx, Watch watch) {
  constexpr auto firstPause = 100ms;
  constexpr auto longestPause = 10s;
  constexpr auto healthyRun = 60s;
  auto pause = std::chrono::milliseconds(firstPause);
  while (!lb::stopped(ctx)) {
    const auto started = std::chrono::steady_clock::now();
    if (const lb::Result<> r = watch(); !r) slog.warn(r.error());
    if (std::chrono::steady_clock::now() - started >= healthyRun) pause = firstPause;
    if (!lb::pause(ctx, pause)) return;
    pause = std::min<std::chrono::milliseconds>(pause * 2, longestPause);
  }
}

// Serves the metrics where LBSYNCD_METRICS_LISTEN asks, from before the
// clients are made, so that their first moments count; nothing, not even a
// socket, when it is unset or empty. An address that does not parse or
// cannot be bound stops the start, as a wrong setting does.
std::unique_ptr<metrics::Exporter> startMetrics(const flags::Settings& settings, const logutil::Logger& log) {
  if (settings.metricsListen.empty()) return nullptr;
  const logutil::MessageLogger slog(log);
  const std::string setting = "LBSYNCD_METRICS_LISTEN " + lb::quote(settings.metricsListen);
  const lb::Result<metrics::ListenAddress> address = metrics::parseListenAddress(settings.metricsListen);
  if (!address) slog.fatal(lb::Error::wrapText(setting, address.error()));
  lb::Result<std::unique_ptr<metrics::Exporter>> exporter = metrics::Exporter::start(*address, deployment::version);
  if (!exporter) slog.fatal(lb::Error::wrapText(setting, exporter.error()));
  metrics::ListenAddress bound = *address;
  bound.port = (*exporter)->port();
  log.info("serving metrics", {logutil::String("metrics_address", bound.text())});
  return std::move(*exporter);
}

// A spec document of a megabyte or more, its copies and its parse are
// buffers well above glibc's mmap threshold. glibc raises that threshold to
// the size of the first such buffer freed, after which the buffers of every
// later document come from the heap and stay with the process once freed
// (about 10 MiB after a 1.3 MB document). A fixed threshold keeps them mapped
// on their own and handed back whole. An operator's MALLOC_MMAP_THRESHOLD_
// stays in force.
void returnLargeBuffersWhole() {
  constexpr int mmapThreshold = 128 * 1024;  // glibc's starting value
  if (std::getenv("MALLOC_MMAP_THRESHOLD_") == nullptr) mallopt(M_MMAP_THRESHOLD, mmapThreshold);
}

}  // namespace

int main(int argc, char** argv) {
  returnLargeBuffersWhole();
  const flags::ParseOutcome parsed = flags::parseSettings(argc, argv, [](const char* k) { return std::getenv(k); });
  if (!parsed.settings) {
    std::fputs(parsed.output.c_str(), stderr);
    return parsed.exitStatus;
  }
  const flags::Settings& settings = *parsed.settings;
  // Before any thread exists: SIGTERM and SIGINT are taken by one thread only.
  service::StopSignals::block();

  const lb::Result<logutil::Logger> built = logutil::newProductionLogger();
  if (!built) {
    std::fprintf(stderr, "%s\n", built.error().text().c_str());
    return 1;
  }
  const logutil::Logger& log = *built;
  const logutil::MessageLogger slog(log);
  // Before any secret is read: no core file, and no other process of the
  // same user, may see the etcd key or the passwords.
  if (const lb::Result<> r = lb::forbidCoreDumps(); !r) slog.warn(r.error());
  // The state directory is this process's alone from before anything in it
  // is read or removed: another daemon would abort our live transactions as
  // left by a crash, and take our temporary files for leftovers.
  const std::string stateDirectory = be::TxnJournal::stateDirectory(std::getenv("STATE_DIRECTORY"));
  const lb::Result<bool> resume = flags::resumeEnabled(settings, stateDirectory);
  if (!resume) slog.fatal(resume.error());
  be::TxnJournal journal(stateDirectory);
  if (auto locked = journal.lockDirectory(); !locked) slog.fatal(locked.error());
  // Each road keeps the revision up to which it has handled its events, and
  // catches up from there when its watch starts.
  std::optional<lb::KeptRevision> specKept;
  std::optional<lb::KeptRevision> blocklistKept;
  if (*resume) {
    specKept.emplace(inDirectory(stateDirectory, "spec-revision"));
    blocklistKept.emplace(inDirectory(stateDirectory, "blocklist-revision"));
    for (lb::KeptRevision* kept : {&*specKept, &*blocklistKept}) {
      kept->removeLeftovers();
      // Read as nothing kept: a start that stops on it would need an
      // operator, and the file is only ever garbled by a power loss or by
      // someone else's hand; it is replaced at the first revision kept.
      if (auto loaded = kept->load(); !loaded) {
        log.warn("resume: kept revision unreadable, nothing kept", {logutil::Err(loaded.error())});
      }
    }
  }
  const std::string specPrefix = lb::pathJoin({settings.etcdPrefix, "config"});
  service::Notifier notifier(specPrefix, readyAtLatest);
  acls::blocklistWriter writer{.path = blocklistPath, .version = -1};
  // A write that a crash or a kill cut short left its temporary file behind.
  const auto removeLeftovers = [&writer, &log] {
    for (const std::string& file : writer.removeLeftovers()) {
      log.info("removed leftover temporary file", {logutil::String("file", file)});
    }
  };
  removeLeftovers();
  // Held for the process's life: the metrics are served while it lives.
  const std::unique_ptr<metrics::Exporter> exporter =  // NOLINT(clang-analyzer-deadcode.DeadStores)
      startMetrics(settings, log);
  // A stop lets the work in hand wind down: no new event, an open Data Plane
  // transaction aborted, a blocklist write finished. A stop cut short takes
  // the temporary file of a write under way with it.
  service::StopSignals stopSignals(
      log, stopBound, [&](std::string_view signal) { notifier.stopping(signal); }, removeLeftovers);
  // gRPC and the etcd client's own notes join the log, one record per line,
  // each with the place in the client that wrote it.
  etcd::setLogHandler([log, &notifier](const etcd::LogRecord& r) {
    if (r.reachability == etcd::Reachability::Unreachable) notifier.etcdUnreachable(r.message);
    if (r.reachability == etcd::Reachability::Reachable) notifier.etcdReachable();
    const logutil::Level level = r.severity == "warn" ? logutil::Level::Warn : logutil::Level::Info;
    const logutil::Field severity = logutil::String("etcd_severity", r.severity);
    if (r.grpcSource.empty()) {
      log.log(level, r.message, {severity}, r.where);
    } else {
      log.log(level, r.message, {severity, logutil::String("grpc_source", r.grpcSource)}, r.where);
    }
  });

  lb::Result<std::unique_ptr<etcd::Client>> etcdClient = etcd::Client::connect(etcd::Config{
      .endpoints = splitEndpoints(settings.etcdEndpoints),
      .dialTimeout = etcdDialTimeout,
      .user = settings.etcdUser,
      .password = settings.etcdPassword,
      .caFile = settings.etcdCACert,
      .certFile = settings.etcdCert,
      .keyFile = settings.etcdKey,
  });
  if (!etcdClient) slog.fatal(etcdClient.error());

  lb::Result<dataplane::Client> dp = dataplane::NewClient(
      settings.dataplaneURL, {dataplane::WithBasicAuth(settings.dataplaneUser, settings.dataplanePassword)});
  if (!dp) slog.fatal(dp.error());

  const lb::Context ctx = lb::withStop(lb::background(), stopSignals.token());
  // Transactions that a crash of an earlier run left open are aborted before
  // the watches open; the one in progress is recorded from now on.
  be::abortLeftTransactions(ctx, *dp, journal, log);

  be::backendWatcher specWatcher{
      .etcd = **etcdClient,
      .dp = *dp,
      .log = log,
      .prefix = specPrefix,
      .journal = &journal,
      .kept = specKept ? &*specKept : nullptr,
      .onWatchOpen = [&] { notifier.specWatchOpen(); },
      .onOutcome = [&](const std::string& group, const std::string& name, int64_t version,
                       const lb::Result<>& outcome) { notifier.outcome(group, name, version, outcome); },
  };
  acls::blocklistWatcher blocklist{
      .etcd = **etcdClient,
      .writer = writer,
      .log = log,
      .etcdKey = lb::pathJoin({settings.etcdPrefix, "/acls/www/blocklist"}),
      .ttl = blocklistTTL,
      .onWatchOpen = [&] { notifier.blocklistWatchOpen(); },
      .kept = blocklistKept ? &*blocklistKept : nullptr,
  };

  std::thread blocklistLoop([&] { runUntilStopped(slog, ctx, [&] { return blocklist.watch(ctx); }); });
  runUntilStopped(slog, ctx, [&] { return specWatcher.watch(ctx); });
  blocklistLoop.join();
  stopSignals.finish();
}
