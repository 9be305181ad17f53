// The daemon as operators run it: a process with options and environment.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "dataplane/client.hpp"
#include "process/daemon_steps.hpp"
#include "support/blocklist_record.hpp"
#include "support/etcd_client.hpp"
#include "support/etcd_server.hpp"
#include "support/files.hpp"
#include "support/gtest_result.hpp"
#include "support/log_capture.hpp"
#include "support/ports.hpp"
#include "support/process.hpp"
#include "support/temp_dir.hpp"

namespace {

using namespace std::chrono_literals;
using processtest::specIsApplied;
using processtest::waitUntilWatching;
using ::testing::HasSubstr;
using ::testing::StartsWith;
using testsupport::run;

// The usage text expected on stderr, with the test binary's path as the program name. Flags appear
// in name order, with defaults where one exists.
const std::string kHelp = std::string("Usage of ") + LBSYNCD_BIN + R"(:
  -dataplane-password string
    	password corresponding to dataplane-user
  -dataplane-url URL
    	URL of dataplane API (default "http://127.0.0.1:5555/")
  -dataplane-user string
    	user name for authenticating with dataplane
  -etcd-endpoints comma-separated list
    	comma-separated list of etcdv3 API endpoint URLs
  -etcd-password string
    	password corresponding to etcd-user
  -etcd-prefix string
    	key prefix to look for backend definitions (default "/lb.example.net/")
  -etcd-user string
    	user name for authenticating with etcd
)";

// -h and --help exit 0. A bad flag, a flag missing its value, or three dashes exits 2, with one
// line naming the problem before the usage. stdout stays empty in every case.
TEST(Daemon, HelpAndCommandLineErrors) {
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string err;
  };
  const Case cases[] = {
      {{"-h"}, 0, kHelp},
      {{"--help"}, 0, kHelp},
      {{"-bogus"}, 2, "flag provided but not defined: -bogus\n" + kHelp},
      {{"-etcd-user"}, 2, "flag needs an argument: -etcd-user\n" + kHelp},
      {{"---etcd-user=x"}, 2, "bad flag syntax: ---etcd-user=x\n" + kHelp},
  };
  for (const Case& c : cases) {
    std::vector<std::string> argv{LBSYNCD_BIN};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    // The environment holds a password and an empty ETCD_PREFIX, yet the usage text is the same:
    // it still shows the built-in prefix default and no password.
    const auto done = run(argv, {"DATAPLANE_PASSWORD=secret", "ETCD_PREFIX="});
    EXPECT_EQ(done.status, c.status) << c.args[0];
    EXPECT_EQ(done.err, c.err) << c.args[0];
    EXPECT_EQ(done.out, "");
  }
}

// Failures after parsing exit 1 and write a JSON fatal record, with a caller in src/main.cpp, as
// the first thing on stderr.
TEST(Daemon, FailedStartUpIsFatal) {
  auto etcd = testsupport::valueOrFail(testsupport::EtcdServer::start());
  ASSERT_TRUE(etcd);
  ASSERT_TRUE(testsupport::succeeded(etcd->enableAuth("lb", "right")));
  struct Case {
    std::vector<std::string> env;
    std::string msg;
  };
  const Case cases[] = {
      {{"ETCD_ENDPOINTS=" + etcd->endpoint(), "ETCD_USER=lb", "ETCD_PASSWORD=wrong"}, "authentication failed"},
      {{"ETCD_ENDPOINTS=" + etcd->endpoint(), "DATAPLANE_URL=http://[::1"}, R"("msg":"dataplane.NewClient: )"},
  };
  for (const Case& c : cases) {
    const auto done = run({LBSYNCD_BIN}, c.env, 20s);
    EXPECT_EQ(done.status, 1) << done.err;
    EXPECT_THAT(done.err, StartsWith(R"({"level":"fatal",)"));
    EXPECT_THAT(done.err, HasSubstr(c.msg));
    EXPECT_THAT(done.err, HasSubstr(R"("caller":"src/main.cpp:)"));
    // "wrong" is the etcd password in the first case; it must not appear in the output.
    EXPECT_THAT(done.err, ::testing::Not(HasSubstr("wrong"))) << "a password reached the log";
  }
}

// Only text ended by '\n' counts as a line, so a record still being written is left out: "a\nb"
// gives one line. Each line is passed through testsupport::stable before comparison.
std::vector<std::string> stableLines(const std::string& text) {
  std::vector<std::string> out;
  size_t start = 0;
  for (size_t end; (end = text.find('\n', start)) != std::string::npos; start = end + 1) {
    out.push_back(testsupport::stable(text.substr(start, end - start)));
  }
  return out;
}

// Waits until the daemon has written at least n whole records.
bool waitForLines(testsupport::Process& daemon, size_t n, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  // Polls stderr every 20 ms until it has n whole lines or the deadline passes.
  while (stableLines(daemon.stderrText()).size() < n) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(20ms);
  }
  return true;
}

// The records an operator sees for the events that write no status.
TEST(Daemon, SpecWatcherRecords) {
  auto etcd = testsupport::valueOrFail(testsupport::EtcdServer::start());
  ASSERT_TRUE(etcd);
  auto client = testsupport::EtcdClient::connect(etcd::Config{.endpoints = {etcd->endpoint()}});
  ASSERT_TRUE(client);
  testsupport::Process daemon({LBSYNCD_BIN, "-etcd-endpoints", etcd->endpoint(), "-etcd-prefix", "/t"},
                              {"DATAPLANE_URL=http://127.0.0.1:1/"});
  // skip counts the lines written while the watch was starting, so only the records these steps
  // cause are compared.
  ASSERT_TRUE(waitUntilWatching(**client, daemon));
  const size_t skip = stableLines(daemon.stderrText()).size();

  struct Step {
    std::string key;
    std::optional<std::string> value;  // none: delete
    std::vector<std::string> records;  // after "watch returned"; {EV} stands for the event's fields
  };
  // Covered in order: a status key that is skipped, a group outside the allowlist, a spec that
  // does not parse, and a deleted spec. A final key marks the end, so waiting for its records
  // means every earlier record is already in.
  const std::vector<Step> steps = {
      {"/t/config/web/a1/status", "{}", {R"({"level":"info","msg":"skipping event",{EV}})"}},
      {"/t/config/other/a1/spec",
       "{}",
       {R"({"level":"info","msg":"processing event",{EV}})",
        R"({"level":"info","msg":"skipping group: not in allowlist",{EV},"group":"other"})"}},
      {"/t/config/web/a1/spec",
       "[1]",
       {R"({"level":"info","msg":"processing event",{EV}})",
        R"({"level":"error","msg":"invalid spec",{EV},"w_kv_val":"[1]"})"}},
      {"/t/config/web/a1/spec",
       std::nullopt,
       {R"({"level":"info","msg":"processing event",{EV}})", R"({"level":"warn","msg":"spec deleted",{EV}})"}},
      // The last records: any record the steps above add comes before them.
      {"/t/config/end", "", {R"({"level":"info","msg":"skipping event",{EV}})"}},
  };
  std::vector<std::string> want;
  for (const Step& step : steps) {
    // The revision returned by put or del becomes both w_rev and w_kv_mrev in the expected
    // records.
    auto rev = step.value ? (*client)->put(step.key, *step.value) : (*client)->del(step.key);
    ASSERT_TRUE(rev);
    const std::string r = std::to_string(*rev);
    // Read back after the write to get createRevision and version. After a delete, get returns
    // nothing and both fields are expected as 0.
    auto got = (*client)->get(step.key);
    std::string ev = R"("w_pfx":"/t/config","w_rev":)" + r + R"(,"w_evtype":")" + (step.value ? "PUT" : "DELETE") +
                     R"(","w_kv_key":")" + step.key + R"(","w_kv_crev":)" +
                     (step.value ? std::to_string(got->front().createRevision) : "0") + R"(,"w_kv_mrev":)" + r +
                     R"(,"w_kv_ver":)" + (step.value ? std::to_string(got->front().version) : "0");
    // Each write is expected to arrive as its own watch response holding one event.
    want.push_back(R"({"level":"info","msg":"watch returned","w_pfx":"/t/config","w_rev":)" + r + R"(,"w_nevents":1})");
    // record is a copy, so replacing {EV} leaves the step table unchanged.
    for (std::string record : step.records) want.push_back(record.replace(record.find("{EV}"), 4, ev));
  }
  // Waits for the earlier lines plus every expected record before comparing, so the daemon's late
  // output does not cut the list short.
  ASSERT_TRUE(waitForLines(daemon, skip + want.size(), 10s)) << daemon.stderrText();
  const auto lines = stableLines(daemon.stderrText());
  EXPECT_EQ(std::vector<std::string>(lines.begin() + skip, lines.end()), want);
  // None of these events, the invalid spec included, stops the daemon.
  EXPECT_TRUE(daemon.running());
}

// etcd, the emulator and the daemon as separate processes: a spec written to
// etcd changes the committed backends and comes back as a status record.
TEST(Daemon, SpecRoadEndToEnd) {
  auto etcd = testsupport::valueOrFail(testsupport::EtcdServer::start());
  ASSERT_TRUE(etcd);
  auto client = testsupport::EtcdClient::connect(etcd::Config{.endpoints = {etcd->endpoint()}});
  ASSERT_TRUE(client);
  const int port = testsupport::freePort();
  testsupport::Process emulator({EMULATOR_BIN, "--listen", "127.0.0.1:" + std::to_string(port), "--backend",
                                 "web--a1--80", "--user", "admin", "--password", "pw"},
                                {});
  const std::string url = "http://127.0.0.1:" + std::to_string(port) + "/";
  // The etcd endpoint and dataplane URL come from flags, while the prefix and credentials come
  // from the environment. The prefix "/t/" is the one the helpers write under.
  testsupport::Process daemon({LBSYNCD_BIN, "-etcd-endpoints", etcd->endpoint(), "-dataplane-url", url},
                              {"ETCD_PREFIX=/t/", "DATAPLANE_USER=admin", "DATAPLANE_PASSWORD=pw"});

  ASSERT_TRUE(waitUntilWatching(**client, daemon));

  ASSERT_TRUE(specIsApplied(**client, daemon));

  // The emulator is read through the same dataplane client. The spec for web/a1 on port 80 is
  // expected under backend "web--a1--80".
  auto dp = dataplane::NewClient(url, {dataplane::WithBasicAuth("admin", "pw")});
  ASSERT_TRUE(dp);
  auto servers = dp->Servers(lb::background(), "web--a1--80");
  ASSERT_TRUE(servers) << servers.error().text();
  ASSERT_EQ(servers->size(), 1u);
  EXPECT_EQ(servers->front().name, "s1");
  EXPECT_EQ(servers->front().port, 8081);
  EXPECT_TRUE(daemon.running());
}

// Proxy variables, common on company hosts, must not cut the daemon off from
// the etcd and the Data Plane API on loopback: every one of them points at a
// closed port here, and both roads still work.
TEST(Daemon, ProxyVariablesLeaveLoopbackPeersAlone) {
  namespace fs = std::filesystem;
  // Mounting over /etc/haproxy needs root and an existing directory, so the test skips otherwise
  // instead of failing.
  if (geteuid() != 0 || !fs::is_directory("/etc/haproxy")) {
    GTEST_SKIP() << "needs root and /etc/haproxy to mount a test directory over it";
  }
  const testsupport::TempDir dir("proxy-daemon");
  ASSERT_FALSE(dir.path().empty());

  auto etcd = testsupport::valueOrFail(testsupport::EtcdServer::start());
  ASSERT_TRUE(etcd);
  auto client = testsupport::EtcdClient::connect(etcd::Config{.endpoints = {etcd->endpoint()}});
  ASSERT_TRUE(client);
  const int port = testsupport::freePort();
  testsupport::Process emulator(
      {EMULATOR_BIN, "--listen", "127.0.0.1:" + std::to_string(port), "--backend", "web--a1--80"}, {});
  // freePort gives a port that nothing here listens on, so any request sent through a proxy
  // variable fails.
  const std::string closed = "http://127.0.0.1:" + std::to_string(testsupport::freePort());
  // The environment is given in full: PATH lets sh find mount, and the other variables feed the
  // shell command below.
  std::vector<std::string> env = {"PATH=/usr/sbin:/usr/bin:/sbin:/bin",
                                  "TESTDIR=" + dir.path(),
                                  "LBSYNCD=" LBSYNCD_BIN,
                                  "ENDPOINT=" + etcd->endpoint(),
                                  "DATAPLANE_URL=http://127.0.0.1:" + std::to_string(port) + "/",
                                  "ETCD_PREFIX=/t/"};
  for (const char* name :
       {"http_proxy", "https_proxy", "grpc_proxy", "all_proxy", "HTTP_PROXY", "HTTPS_PROXY", "ALL_PROXY"}) {
    env.push_back(std::string(name) + "=" + closed);
  }
  // unshare -m gives the shell its own mount namespace, so the bind mount stays out of the host's
  // /etc/haproxy. exec makes the daemon replace the shell.
  testsupport::Process daemon(
      {"/usr/bin/unshare", "-m", "/bin/sh", "-c",
       R"(mount --bind "$TESTDIR" /etc/haproxy && exec "$LBSYNCD" -etcd-endpoints "$ENDPOINT")"},
      env);

  ASSERT_TRUE(waitUntilWatching(**client, daemon));

  ASSERT_TRUE(specIsApplied(**client, daemon));

  ASSERT_TRUE((*client)->put("/t/acls/www/blocklist", testsupport::blockRecord("192.0.2.1", 1min)));
  ASSERT_TRUE(daemon.waitForStderr(R"("msg":"blocklist write ok")", 20s)) << daemon.stderrText();
  // The daemon writes under /etc/haproxy, and the bind mount makes that file visible in the test
  // directory as www-blocklist.
  EXPECT_EQ(testsupport::readFile(dir.path() + "/www-blocklist"), "192.0.2.1\n");
  EXPECT_TRUE(daemon.running());
}

}  // namespace
