// The daemon's metrics as a scraper sees them while both roads work, fail and
// lose etcd; stalled scrapers beside the roads; a real Prometheus server; and
// no socket at all when the setting is unset.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <regex>
#include <set>
#include <sstream>
#include <thread>

#include "process/daemon_steps.hpp"
#include "support/blocklist_record.hpp"
#include "support/etcd_client.hpp"
#include "support/etcd_server.hpp"
#include "support/files.hpp"
#include "support/gtest_result.hpp"
#include "support/metrics_scrape.hpp"
#include "support/ports.hpp"
#include "support/process.hpp"
#include "support/temp_dir.hpp"

namespace {

using namespace std::chrono_literals;
using processtest::specIsApplied;
using processtest::waitUntilWatching;
using ::testing::HasSubstr;
using testsupport::scrape;
using testsupport::seriesValue;

// Wall-clock seconds since the Unix epoch, with a fraction: the unit the *_timestamp_seconds
// series are compared in. steady_clock would not do here, because its epoch is not the Unix one.
double unixNow() { return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count(); }

// The port from the daemon's "serving metrics" record.
std::optional<int> metricsPort(testsupport::Process& daemon) {
  // The daemon is started with port 0, so the only way to learn its port is this log record.
  // Without the record within 10 s there is no port.
  if (!daemon.waitForStderr(R"("msg":"serving metrics")", 10s)) return std::nullopt;
  static const std::regex address(R"re("metrics_address":"127\.0\.0\.1:(\d+)")re");
  std::smatch m;
  const std::string text = daemon.stderrText();
  if (!std::regex_search(text, m, address)) return std::nullopt;
  return std::stoi(m[1]);
}

// Scrapes until `holds` is true of a scrape; the last scrape either way.
std::string scrapeUntil(int port, const std::function<bool(const std::string&)>& holds,
                        std::chrono::milliseconds timeout = 20s) {
  // The deadline is fixed once, and the check comes after each attempt, so even a zero timeout
  // scrapes once.
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  std::string last;
  for (;;) {
    // A failed scrape keeps the previous page in last. If no scrape ever succeeds, the result is
    // an empty string, and value() then reports each series as missing.
    if (auto page = scrape(port)) {
      last = std::move(*page);
      if (holds(last)) return last;
    }
    // On timeout the last page is returned and not an error, so the caller's EXPECTs show what the
    // page held. At 50 ms a pause, 20 s allows about 400 attempts.
    if (std::chrono::steady_clock::now() >= deadline) return last;
    std::this_thread::sleep_for(50ms);
  }
}

// A missing series records a non-fatal failure with the whole page and returns -1. No counter or
// gauge checked here can be -1, so the caller's own EXPECT fails too instead of passing by chance.
double value(const std::string& page, const std::string& series) {
  const auto v = seriesValue(page, series);
  EXPECT_TRUE(v) << series << " missing from\n" << page;
  return v.value_or(-1);
}

// Builds the exact series text the page carries, e.g. spec("failed") gives
// lbsyncd_spec_events_total{outcome="failed"}.
std::string spec(const std::string& outcome) { return R"(lbsyncd_spec_events_total{outcome=")" + outcome + "\"}"; }

// etcd, the emulator (with backend web--a1--80 only) and the daemon with
// metrics on a port of its choosing; the daemon writes its blocklist into a
// directory of the test's, mounted over /etc/haproxy in a namespace of its own.
class MetricsStack : public ::testing::Test {
 protected:
  // The order matters: etcd and a client first, then the emulator on a port the daemon's
  // DATAPLANE_URL names, then the daemon. The metrics port is read from its log, and only after
  // the daemon watches do the tests write to etcd.
  void SetUp() override {
    namespace fs = std::filesystem;
    if (geteuid() != 0 || !fs::is_directory("/etc/haproxy")) {
      GTEST_SKIP() << "needs root and /etc/haproxy to mount a test directory over it";
    }
    ASSERT_FALSE(dir_.path().empty());
    etcd_ = testsupport::valueOrFail(testsupport::EtcdServer::start());
    ASSERT_TRUE(etcd_);
    auto client = testsupport::EtcdClient::connect(etcd::Config{.endpoints = {etcd_->endpoint()}});
    ASSERT_TRUE(client);
    client_ = std::move(*client);
    const int dpPort = testsupport::freePort();
    emulator_ = std::make_unique<testsupport::Process>(
        std::vector<std::string>{EMULATOR_BIN, "--listen", "127.0.0.1:" + std::to_string(dpPort), "--backend",
                                 "web--a1--80"},
        std::vector<std::string>{});
    // unshare -m gives the shell a mount namespace of its own, so the bind mount over /etc/haproxy
    // stays invisible to the host. exec then replaces the shell by the daemon. The paths travel as
    // variables, quoted in the script, so a path with spaces stays one word.
    daemon_ = std::make_unique<testsupport::Process>(
        std::vector<std::string>{"/usr/bin/unshare", "-m", "/bin/sh", "-c",
                                 R"(mount --bind "$TESTDIR" /etc/haproxy && exec "$LBSYNCD")"},
        std::vector<std::string>{"PATH=/usr/sbin:/usr/bin:/sbin:/bin", "TESTDIR=" + dir_.path(), "LBSYNCD=" LBSYNCD_BIN,
                                 "ETCD_ENDPOINTS=" + etcd_->endpoint(), "ETCD_PREFIX=/t/",
                                 "DATAPLANE_URL=http://127.0.0.1:" + std::to_string(dpPort) + "/",
                                 "LBSYNCD_METRICS_LISTEN=127.0.0.1:0"});
    const auto port = metricsPort(*daemon_);
    ASSERT_TRUE(port) << daemon_->stderrText();
    port_ = *port;
    ASSERT_TRUE(waitUntilWatching(*client_, *daemon_));
  }

  // A missing file reads as "", so the comparisons fail with a readable difference instead of
  // throwing.
  std::string blocklistFile() const { return testsupport::readFile(dir_.path() + "/www-blocklist").value_or(""); }

  // Members are destroyed in reverse order: daemon_, then emulator_, client_ and etcd_, and dir_
  // last, after the daemon that wrote into it is gone.
  testsupport::TempDir dir_{"metrics-stack"};
  std::unique_ptr<testsupport::EtcdServer> etcd_;
  std::unique_ptr<testsupport::EtcdClient> client_;
  std::unique_ptr<testsupport::Process> emulator_;
  std::unique_ptr<testsupport::Process> daemon_;
  int port_ = 0;
};

TEST_F(MetricsStack, SeriesFollowBothRoadsAndEtcd) {
  // etcd answers: the monitor says so within a look or two.
  std::string page = scrapeUntil(port_, [](const std::string& p) { return seriesValue(p, "lbsyncd_etcd_up") == 1; });
  // Both must agree while etcd answers: up is 1 and the outage counter is 0.
  EXPECT_EQ(value(page, "lbsyncd_etcd_up"), 1);
  EXPECT_EQ(value(page, "lbsyncd_etcd_unreachable_seconds"), 0);
  EXPECT_GE(value(page, spec("skipped")), 1);  // the readiness key
  EXPECT_EQ(value(page, "lbsyncd_transactions_open"), 0);
  // The exposition text must parse for promtool, both here and again during the outage.
  EXPECT_TRUE(testsupport::promtoolAccepts(page));

  // Applied.
  const double beforeApply = unixNow();
  ASSERT_TRUE(specIsApplied(*client_, *daemon_));
  page = *scrape(port_);
  EXPECT_EQ(value(page, spec("applied")), 1);
  EXPECT_EQ(value(page, spec("failed")), 0);
  EXPECT_EQ(value(page, "lbsyncd_spec_apply_duration_seconds_count"), 1);
  const double success = value(page, "lbsyncd_spec_last_success_timestamp_seconds");
  EXPECT_GE(success, beforeApply - 1);
  EXPECT_LE(success, unixNow() + 1);
  EXPECT_GE(value(page, R"(lbsyncd_dataplane_requests_total{code="200",method="GET"})"), 2);   // version, servers
  EXPECT_EQ(value(page, R"(lbsyncd_dataplane_requests_total{code="201",method="POST"})"), 1);  // the begin
  EXPECT_EQ(value(page, "lbsyncd_transactions_open"), 0);

  // Failed: the backend does not exist, the server's POST is refused, the
  // transaction is aborted.
  ASSERT_TRUE(client_->put("/t/config/web/a2/spec", R"({"80":{"endpoints":{"s1":{"address":"127.0.0.1","port":1}}}})"));
  ASSERT_TRUE(daemon_->waitForStderr(R"("msg":"applySpec failed")", 20s)) << daemon_->stderrText();
  page = scrapeUntil(port_, [](const std::string& p) { return seriesValue(p, spec("failed")) == 1; });
  EXPECT_EQ(value(page, spec("failed")), 1);
  // The histogram counts every apply, whatever its outcome: one applied plus one failed makes 2.
  EXPECT_EQ(value(page, "lbsyncd_spec_apply_duration_seconds_count"), 2);
  // Exact equality: a failed apply must leave the last-success stamp as it was.
  EXPECT_EQ(value(page, "lbsyncd_spec_last_success_timestamp_seconds"), success);
  EXPECT_EQ(value(page, R"(lbsyncd_dataplane_requests_total{code="400",method="POST"})"), 1);
  EXPECT_EQ(value(page, R"(lbsyncd_dataplane_requests_total{code="204",method="DELETE"})"), 1);  // the abort
  EXPECT_EQ(value(page, "lbsyncd_transactions_open"), 0);

  // Invalid and deleted.
  ASSERT_TRUE(client_->put("/t/config/web/a3/spec", "[1]"));
  ASSERT_TRUE(client_->del("/t/config/web/a3/spec"));
  // The put precedes the delete, so waiting for deleted == 1 also covers the invalid event counted
  // before it.
  page = scrapeUntil(port_, [](const std::string& p) { return seriesValue(p, spec("deleted")) == 1; });
  EXPECT_EQ(value(page, spec("invalid")), 1);
  EXPECT_EQ(value(page, spec("deleted")), 1);

  // The blocklist: one address kept, one record expired, two invalid (a
  // stamp that is no time, an address that would break the file's line).
  const double beforeWrite = unixNow();
  const std::string list = testsupport::blockRecord("192.0.2.1", 1min) + testsupport::blockRecord("192.0.2.2", 2h) +
                           R"({"_time":"yesterday","src_ip":"192.0.2.3"})" + "\n" +
                           testsupport::blockRecord(R"(192.0.2.4\nx)", 1min);
  ASSERT_TRUE(client_->put("/t/acls/www/blocklist", list));
  ASSERT_TRUE(daemon_->waitForStderr(R"("msg":"blocklist write ok")", 20s)) << daemon_->stderrText();
  // Only the kept address reaches the file, one per line with a trailing newline; it matches
  // lbsyncd_blocklist_entries below.
  EXPECT_EQ(blocklistFile(), "192.0.2.1\n");
  page = scrapeUntil(port_, [](const std::string& p) {
    return seriesValue(p, R"(lbsyncd_blocklist_writes_total{outcome="ok"})") == 1;
  });
  EXPECT_EQ(value(page, R"(lbsyncd_blocklist_writes_total{outcome="ok"})"), 1);
  EXPECT_EQ(value(page, R"(lbsyncd_blocklist_writes_total{outcome="failed"})"), 0);
  EXPECT_EQ(value(page, "lbsyncd_blocklist_entries"), 1);
  EXPECT_EQ(value(page, R"(lbsyncd_blocklist_skipped_records_total{reason="expired"})"), 1);
  // Two invalid records: the stamp "yesterday" and the address with an escaped newline in it.
  EXPECT_EQ(value(page, R"(lbsyncd_blocklist_skipped_records_total{reason="invalid"})"), 2);
  const double written = value(page, "lbsyncd_blocklist_last_write_timestamp_seconds");
  EXPECT_GE(written, beforeWrite - 1);
  EXPECT_LE(written, unixNow() + 1);

  // The Data Plane API gone: the version read gets no answer.
  emulator_->kill();
  // With the emulator dead, this apply fails at its first request. The failed counter goes from 1
  // to 2, and the GET is counted with code="error" because no status came back.
  ASSERT_TRUE(client_->put("/t/config/web/a1/spec", R"({"80":{"endpoints":{}}})"));
  page = scrapeUntil(port_, [](const std::string& p) { return seriesValue(p, spec("failed")) == 2; });
  EXPECT_EQ(value(page, spec("failed")), 2);
  EXPECT_GE(value(page, R"(lbsyncd_dataplane_requests_total{code="error",method="GET"})"), 1);
  // No transaction was begun, so none is left open.
  EXPECT_EQ(value(page, "lbsyncd_transactions_open"), 0);

  // etcd gone: down, and the outage counts up.
  etcd_->kill();
  // The wait needs both conditions at once, so the page shows the outage already counted to 2 s.
  page = scrapeUntil(port_, [](const std::string& p) {
    return seriesValue(p, "lbsyncd_etcd_up") == 0 && seriesValue(p, "lbsyncd_etcd_unreachable_seconds") >= 2;
  });
  EXPECT_EQ(value(page, "lbsyncd_etcd_up"), 0);
  EXPECT_GE(value(page, "lbsyncd_etcd_unreachable_seconds"), 2);
  EXPECT_TRUE(testsupport::promtoolAccepts(page));

  // Back: up again, the outage over.
  ASSERT_TRUE(etcd_->restart());
  // Reconnection gets up to 90 s, far beyond the 20 s default of the other waits.
  page = scrapeUntil(
      port_, [](const std::string& p) { return seriesValue(p, "lbsyncd_etcd_up") == 1; }, 90s);
  EXPECT_EQ(value(page, "lbsyncd_etcd_up"), 1);
  // Once etcd is up again, the outage counter goes back to 0 and does not keep its last value.
  EXPECT_EQ(value(page, "lbsyncd_etcd_unreachable_seconds"), 0);
  EXPECT_TRUE(daemon_->running());
}

// Scrapers that connect and send nothing, send half a request, or never
// read hold the exporter's threads, not the roads: both still handle an event.
TEST_F(MetricsStack, StalledScrapersDelayNeitherRoad) {
  // These descriptors stay open until both roads have handled their event. Only then are they
  // closed.
  std::vector<int> stalled;
  // An ASSERT_* inside this void lambda returns from the lambda only, so the loops below go on
  // after a failure.
  const auto connectOne = [&](const std::string& send) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port_));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    if (!send.empty()) {
      // MSG_NOSIGNAL turns a write to a closed peer into an error instead of a SIGPIPE that would
      // end the test. The whole text must go out in one call.
      ASSERT_EQ(::send(fd, send.data(), send.size(), MSG_NOSIGNAL), ssize_t(send.size()));
    }
    stalled.push_back(fd);
  };
  // 32 connections in all: 16 silent, 8 with half a request line, and 8 below that are whole but
  // never read.
  for (int i = 0; i < 16; ++i) connectOne("");
  for (int i = 0; i < 8; ++i) connectOne("GET /metr");
  // Whole requests whose answers nobody reads.
  for (int i = 0; i < 8; ++i) connectOne("GET /metrics HTTP/1.1\r\nHost: x\r\n\r\n");

  ASSERT_TRUE(specIsApplied(*client_, *daemon_));
  ASSERT_TRUE(client_->put("/t/acls/www/blocklist", testsupport::blockRecord("192.0.2.1", 1min)));
  ASSERT_TRUE(daemon_->waitForStderr(R"("msg":"blocklist write ok")", 20s)) << daemon_->stderrText();
  EXPECT_EQ(blocklistFile(), "192.0.2.1\n");

  // The page is only expected again after the stalled sockets are closed, so the scrape below
  // checks that the exporter recovers.
  for (const int fd : stalled) ::close(fd);
  // And the page is served again once they are gone.
  const std::string page = scrapeUntil(port_, [](const std::string& p) {
    return seriesValue(p, R"(lbsyncd_blocklist_writes_total{outcome="ok"})") == 1;
  });
  // The apply done by specIsApplied above counts once.
  EXPECT_EQ(value(page, spec("applied")), 1);
  EXPECT_TRUE(daemon_->running());
}

// A real Prometheus server scrapes the daemon every second and stores its series.
TEST_F(MetricsStack, PrometheusScrapesTheDaemon) {
  const testsupport::TempDir promDir("prometheus");
  ASSERT_FALSE(promDir.path().empty());
  // The YAML sets a 1 s scrape interval and a single static target: the daemon's metrics port.
  std::ofstream(promDir.path() + "/prometheus.yml")
      << "global:\n  scrape_interval: 1s\n  evaluation_interval: 1s\n"
      << "scrape_configs:\n  - job_name: lbsyncd\n    static_configs:\n      - targets: ['127.0.0.1:" << port_
      << "']\n";
  const int promPort = testsupport::freePort();
  testsupport::Process prometheus(
      {"/usr/bin/prometheus", "--config.file=" + promDir.path() + "/prometheus.yml",
       "--storage.tsdb.path=" + promDir.path() + "/data", "--web.listen-address=127.0.0.1:" + std::to_string(promPort)},
      {"PATH=/usr/bin:/bin", "HOME=" + promDir.path()});
  ASSERT_TRUE(specIsApplied(*client_, *daemon_));

  // The target is up and the applied spec is stored, as Prometheus reads it.
  const auto query = [&](const std::string& q) {
    auto a = testsupport::httpExchange(promPort, "GET", "/api/v1/query?query=" + q);
    return a && a->status == 200 ? a->body : std::string();
  };
  const auto deadline = std::chrono::steady_clock::now() + 60s;
  std::string up, applied;
  while (std::chrono::steady_clock::now() < deadline) {
    // Percent-encoded PromQL: up{job="lbsyncd"}, then
    // lbsyncd_spec_events_total{outcome="applied"}.
    up = query("up%7Bjob%3D%22lbsyncd%22%7D");
    applied = query("lbsyncd_spec_events_total%7Boutcome%3D%22applied%22%7D");
    // In Prometheus's JSON answer, an instant value is a [timestamp,"value"] pair, so ,"1"]
    // matches a sample equal to 1. The loop stops when both show it, or after 60 s.
    if (up.find(R"(,"1"])") != std::string::npos && applied.find(R"(,"1"])") != std::string::npos) break;
    std::this_thread::sleep_for(200ms);
  }
  EXPECT_THAT(up, HasSubstr(R"("job":"lbsyncd")"));
  EXPECT_THAT(up, HasSubstr(R"(,"1"])"));
  EXPECT_THAT(applied, HasSubstr(R"(,"1"])")) << prometheus.stderrText();
}

// The socket inodes of the listening TCP sockets that process pid holds.
std::set<std::string> listeningSockets(pid_t pid) {
  // Two passes: first the inodes behind this process's socket descriptors, then the rows of the
  // kernel's TCP tables whose state is listening and whose inode is one of them.
  std::set<std::string> held;
  for (const auto& e : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd")) {
    // A descriptor that closes between listing and reading gives an error and an empty target,
    // which is skipped.
    std::error_code ec;
    const std::string target = std::filesystem::read_symlink(e.path(), ec).string();
    // The link reads "socket:[4711]": 13 characters. substr(8, 4) drops the 8-character prefix and
    // the closing bracket, leaving "4711".
    if (target.starts_with("socket:[")) held.insert(target.substr(8, target.size() - 9));
  }
  std::set<std::string> out;
  for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
    std::ifstream in(table);
    std::string line;
    // When a table cannot be opened, the stream fails, and the table adds nothing.
    std::getline(in, line);  // the header
    while (std::getline(in, line)) {
      std::istringstream fields(line);
      std::string f[10];
      for (std::string& x : f) fields >> x;
      // sl local remote st tx:rx tr:when retrnsmt uid timeout inode
      if (f[3] == "0A" && held.contains(f[9])) out.insert(f[9]);
    }
  }
  return out;
}

// The daemon runs twice, with the variable absent and then set to an empty value; neither run may
// listen.
TEST(MetricsSetting, UnsetOpensNoSocket) {
  auto etcd = testsupport::valueOrFail(testsupport::EtcdServer::start());
  ASSERT_TRUE(etcd);
  auto client = testsupport::EtcdClient::connect(etcd::Config{.endpoints = {etcd->endpoint()}});
  ASSERT_TRUE(client);
  for (const std::vector<std::string>& env : std::vector<std::vector<std::string>>{
           {"ETCD_ENDPOINTS=" + etcd->endpoint(), "ETCD_PREFIX=/t/", "DATAPLANE_URL=http://127.0.0.1:1/"},
           {"ETCD_ENDPOINTS=" + etcd->endpoint(), "ETCD_PREFIX=/t/", "DATAPLANE_URL=http://127.0.0.1:1/",
            "LBSYNCD_METRICS_LISTEN="},
       }) {
    testsupport::Process daemon({LBSYNCD_BIN}, env);
    // Sockets are counted only once the daemon watches, so its start has gone past the point where
    // the listener would open.
    ASSERT_TRUE(waitUntilWatching(**client, daemon));
    EXPECT_THAT(listeningSockets(daemon.pid()), ::testing::IsEmpty());
    EXPECT_THAT(daemon.stderrText(), ::testing::Not(HasSubstr("serving metrics")));
  }
  // The check sees a listening socket where there is one.
  testsupport::Process daemon(
      {LBSYNCD_BIN}, {"ETCD_ENDPOINTS=" + etcd->endpoint(), "ETCD_PREFIX=/t/", "DATAPLANE_URL=http://127.0.0.1:1/",
                      "LBSYNCD_METRICS_LISTEN=127.0.0.1:0"});
  ASSERT_TRUE(waitUntilWatching(**client, daemon));
  // The control case: exactly one listening socket. This proves the check finds a listener, and
  // that the daemon holds no other one.
  EXPECT_EQ(listeningSockets(daemon.pid()).size(), 1u);
}

TEST(MetricsSetting, AWrongAddressStopsTheStart) {
  // The listener keeps its port taken through every case, so the last case cannot bind. It is
  // closed only after the loop.
  const auto listener = testsupport::listenOnLoopback();
  ASSERT_TRUE(listener) << listener.error().text();
  const int fd = listener->fd;
  const std::string taken = "127.0.0.1:" + std::to_string(listener->port);

  struct Case {
    std::string value;
    std::string msg;
  };
  // The last message ends at ": " because the system error text that follows it is not fixed.
  const Case cases[] = {
      {"bogus", R"("msg":"LBSYNCD_METRICS_LISTEN \"bogus\": not host:port")"},
      {"localhost:9464",
       R"("msg":"LBSYNCD_METRICS_LISTEN \"localhost:9464\": host is not an IPv4 address or [IPv6 address]")"},
      {"127.0.0.1:99999",
       R"("msg":"LBSYNCD_METRICS_LISTEN \"127.0.0.1:99999\": port is not a number from 0 to 65535")"},
      {taken, R"("msg":"LBSYNCD_METRICS_LISTEN \")" + taken + R"(\": cannot listen on )" + taken + ": "},
  };
  for (const Case& c : cases) {
    const auto done =
        testsupport::run({LBSYNCD_BIN}, {"ETCD_ENDPOINTS=127.0.0.1:1", "LBSYNCD_METRICS_LISTEN=" + c.value});
    EXPECT_EQ(done.status, 1) << c.value << ": " << done.err;
    // The fatal JSON record must be the very first thing on stderr.
    EXPECT_THAT(done.err, ::testing::StartsWith(R"({"level":"fatal",)")) << c.value;
    EXPECT_THAT(done.err, HasSubstr(c.msg)) << c.value;
  }
  ::close(fd);
}

}  // namespace
