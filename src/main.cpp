// lbsyncd: keeps HAProxy's backends in line with the specs stored in etcd
// and HAProxy's blocklist file in line with one etcd key.

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "acls/blocklist_watcher.hpp"
#include "acls/blocklist_writer.hpp"
#include "be/watcher.hpp"
#include "dataplane/client.hpp"
#include "etcd/client.hpp"
#include "flags.hpp"
#include "logutil/logger.hpp"
#include "util/context.hpp"
#include "util/path.hpp"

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

// Runs a watch again whenever it returns. A watch that keeps returning at
// once would otherwise spin a core and flood the log, so restarts back off
// from 100 ms to 10 s; a watch that ran for a minute starts the back-off anew.
template <class Watch>
[[noreturn]] void runForever(const logutil::MessageLogger& slog, Watch watch) {
  constexpr auto firstPause = 100ms;
  constexpr auto longestPause = 10s;
  constexpr auto healthyRun = 60s;
  auto pause = std::chrono::milliseconds(firstPause);
  for (;;) {
    const auto started = std::chrono::steady_clock::now();
    if (const lb::Result<> r = watch(); !r) slog.warn(r.error());
    if (std::chrono::steady_clock::now() - started >= healthyRun) pause = firstPause;
    std::this_thread::sleep_for(pause);
    pause = std::min<std::chrono::milliseconds>(pause * 2, longestPause);
  }
}

}  // namespace

int main(int argc, char** argv) {
  const flags::ParseOutcome parsed = flags::parseSettings(argc, argv, [](const char* k) { return std::getenv(k); });
  if (!parsed.settings) {
    std::fputs(parsed.output.c_str(), stderr);
    return parsed.exitStatus;
  }
  const flags::Settings& settings = *parsed.settings;

  const lb::Result<logutil::Logger> built = logutil::newProductionLogger();
  if (!built) {
    std::fprintf(stderr, "%s\n", built.error().text().c_str());
    return 1;
  }
  const logutil::Logger& log = *built;
  const logutil::MessageLogger slog(log);
  // gRPC and the etcd client's own notes join the log, one record per line.
  etcd::setLogHandler([log](std::string_view severity, std::string_view message) {
    const logutil::Field field = logutil::String("etcd_severity", severity);
    if (severity == "error" || severity == "warn") {
      log.warn(message, {field});
    } else {
      log.info(message, {field});
    }
  });

  lb::Result<std::unique_ptr<etcd::Client>> etcdClient = etcd::Client::connect(etcd::Config{
      .endpoints = splitEndpoints(settings.etcdEndpoints),
      .dialTimeout = etcdDialTimeout,
      .user = settings.etcdUser,
      .password = settings.etcdPassword,
  });
  if (!etcdClient) slog.fatal(etcdClient.error());

  lb::Result<dataplane::Client> dp = dataplane::NewClient(
      settings.dataplaneURL, {dataplane::WithBasicAuth(settings.dataplaneUser, settings.dataplanePassword)});
  if (!dp) slog.fatal(dp.error());

  be::backendWatcher specWatcher{
      .etcd = **etcdClient,
      .dp = *dp,
      .log = log,
      .prefix = lb::pathJoin({settings.etcdPrefix, "config"}),
  };
  acls::blocklistWriter writer{.path = blocklistPath, .version = -1};
  acls::blocklistWatcher blocklist{
      .etcd = **etcdClient,
      .writer = writer,
      .log = log,
      .etcdKey = lb::pathJoin({settings.etcdPrefix, "/acls/www/blocklist"}),
      .ttl = blocklistTTL,
  };

  const lb::Context ctx = lb::background();
  std::thread([&] { runForever(slog, [&] { return blocklist.watch(ctx); }); }).detach();
  runForever(slog, [&] { return specWatcher.watch(ctx); });
}
