// The daemon against Data Plane API failures: refused connections, error
// answers, slow and hung answers. Each failed spec is recorded as a failure
// status, the transaction it began is aborted, and the next spec applies.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <regex>
#include <thread>

#include "be/watcher.hpp"
#include "dataplane/client.hpp"
#include "support/etcd_server.hpp"
#include "support/gtest_result.hpp"
#include "support/log_capture.hpp"
#include "support/observed_kv.hpp"
#include "support/ports.hpp"
#include "support/process.hpp"
#include "system/harness.hpp"

namespace systest {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;

// The body sent with each injected 500. The first test later looks for its message in the daemon's
// log, which shows that the error text reaches the log.
const std::string kErrorBody = R"({"code":500,"message":"injected failure"})";

// Counts aborts among the requests the emulator recorded: DELETEs of a transaction path. Each case
// clears the requests first, so the count covers that case's spec alone.
size_t aborts(const dpemu::Emulator& emu) {
  // Static, so it is compiled once. regex_match needs the whole path to match, so a path with
  // further segments after the transaction id is not counted.
  static const std::regex txn(R"(/v3/services/haproxy/transactions/[^/]+/?)");
  size_t n = 0;
  for (const dpemu::Request& r : emu.requests()) {
    if (r.method == "DELETE" && std::regex_match(r.path, txn)) ++n;
  }
  return n;
}

// Names in the emulator's order. expectOutcome compares this vector with an expected one, so order
// matters.
std::vector<std::string> committedNames(const dpemu::Emulator& emu, const std::string& backend) {
  std::vector<std::string> names;
  for (const dpemu::Server& s : emu.servers(backend)) names.push_back(s.name);
  return names;
}

// One scenario: a label for SCOPED_TRACE, the faults injected before the spec is written, whether
// the spec should apply, and the aborts it should cause.
struct FaultCase {
  const char* what;
  std::vector<dpemu::Fault> faults;
  // When true, the status must show Active 1 and Failure 0, and the expected server list becomes
  // the write's server.
  bool applied;
  size_t aborts;  // a transaction begun and failed is aborted once
};

// What every case checks after its spec has its status: the outcome on
// record, the abort, no transaction left open, and HAProxy's servers changed
// only by a spec that applied.
void expectOutcome(const FaultCase& c, etcd::KV& kv, const dpemu::Emulator& emu, const std::string& lb, int version,
                   const std::vector<std::string>& servers) {
  // statusOf gives nullopt for a missing or undecodable record. The ASSERT leaves this helper, and
  // the caller's ASSERT_NO_FATAL_FAILURE then stops the test.
  const std::optional<be::lbStatus> status = statusOf(kv, lb);
  ASSERT_TRUE(status);
  // Ties the status to this case's write, not to the record of the case before.
  EXPECT_EQ(status->SpecVersion, version);
  EXPECT_EQ(status->Active, c.applied ? 1 : 0);
  EXPECT_EQ(status->Failure, c.applied ? 0 : 1);
  EXPECT_EQ(aborts(emu), c.aborts);
  EXPECT_EQ(emu.openTransactions(), 0u) << "a failure path left a transaction open";
  // After a failed spec the list stays as the last applied one, e.g. {"seed"} in the early cases,
  // so any partial change made by a failed transaction shows here.
  EXPECT_EQ(committedNames(emu, backendOf(lb)), servers);
}

// The daemon process: the emulator is not running at first, then answers
// some requests with 500 or slowly.
TEST(DataplaneFaults, DaemonRecordsFailuresAndAppliesTheNextSpec) {
  auto etcd = testsupport::valueOrFail(testsupport::EtcdServer::start());
  ASSERT_TRUE(etcd);
  auto client = connect({etcd->endpoint()});
  ASSERT_TRUE(client);
  const std::string lb = "a1";
  // A known starting server, which failed specs must leave in place until one applies.
  const dpemu::Server seedServer = *dpemu::parseServer(R"({"name":"seed","address":"10.0.0.9","port":80})");
  dpemu::Emulator emu(dpemu::Options{.backends = {{backendOf(lb), {seedServer}}}});
  // Nothing listens on this port yet. The daemon gets it as its Data Plane URL before the emulator
  // starts there, which gives the refused connection.
  const int port = testsupport::freePort();
  Daemon daemon({etcd->endpoint()}, "http://127.0.0.1:" + std::to_string(port) + "/");
  // Waits until the daemon's watch is open, so the first spec is not written before it.
  ASSERT_TRUE(daemon.awaitWatching(*client)) << daemon.log();

  // Connection refused: nothing listens on the port yet.
  int version = 1;
  ASSERT_TRUE(client->put(specKey(lb), specOfWrite(version)));
  ASSERT_TRUE(awaitStatus(*client, lb, version)) << daemon.log();
  EXPECT_THAT(daemon.log(), HasSubstr("Connection refused"));
  // No request reached the emulator, so no transaction was begun and none is aborted.
  ASSERT_NO_FATAL_FAILURE(expectOutcome({"connection refused", {}, false, 0}, *client, emu, lb, version, {"seed"}));
  // From here on, the emulator answers on the port the daemon already uses.
  ASSERT_TRUE(emu.start("127.0.0.1", port));

  // The same path as in aborts(); here it selects the commit PUT.
  const std::string txnPath = R"(/v3/services/haproxy/transactions/[^/]+/?)";
  const std::string serversPath = R"(.*/backends/[^/]+/servers/?)";
  // Failures before a transaction is begun (version, begin) cause no abort; failures once one is
  // open cause one. The 2-second delays must not count as failures.
  const FaultCase cases[] = {
      {"500 on the configuration version",
       {{.method = "GET", .pathRegex = ".*/configuration/version/?", .body = kErrorBody}},
       false,
       0},
      {"500 on the begin", {{.method = "POST", .pathRegex = ".*/transactions/?", .body = kErrorBody}}, false, 0},
      {"500 on adding a server in the transaction",
       {{.method = "POST", .pathRegex = serversPath, .body = kErrorBody}},
       false,
       1},
      {"500 on the commit", {{.method = "PUT", .pathRegex = txnPath, .body = kErrorBody}}, false, 1},
      {"error answer without a body to the server list",
       {{.method = "GET", .pathRegex = serversPath, .status = 503}},
       false,
       1},
      {"slow answers to the server request and the commit",
       {{.method = "POST", .pathRegex = serversPath, .status = 0, .delay = 2s},
        {.method = "PUT", .pathRegex = txnPath, .status = 0, .delay = 2s}},
       true,
       0},
      {"no fault", {}, true, 0},
  };
  // Carried across cases and replaced only when a case applies.
  std::vector<std::string> servers{"seed"};
  for (const FaultCase& c : cases) {
    SCOPED_TRACE(c.what);
    // Faults and recorded requests are reset per case, so one case's faults and aborts don't leak
    // into the next.
    emu.clearFaults();
    emu.clearRequests();
    for (const dpemu::Fault& f : c.faults) ASSERT_TRUE(emu.inject(f));
    // Each case writes a new version, so awaitStatus cannot be met by the previous case's record.
    ++version;
    ASSERT_TRUE(client->put(specKey(lb), specOfWrite(version)));
    ASSERT_TRUE(awaitStatus(*client, lb, version)) << daemon.log();
    // The one endpoint specOfWrite puts in the spec, e.g. "w3" for version 3.
    if (c.applied) servers = {serverOfWrite(version)};
    ASSERT_NO_FATAL_FAILURE(expectOutcome(c, *client, emu, lb, version, servers));
    // No fault may end the daemon process.
    ASSERT_TRUE(daemon.process().running()) << daemon.log();
  }
  EXPECT_THAT(daemon.log(), HasSubstr("injected failure"));
}

// The spec watcher on a thread of the test, until the test ends its watch.
class WatcherThread {
 public:
  // Runs the watcher in this process with the test's Data Plane client and a captured logger, so
  // the test can shorten the client's time-outs and read the watcher's messages.
  WatcherThread(testsupport::ObservedKV& kv, dataplane::Client& dp, const testsupport::LogCapture& capture)
      : kv_(kv), watcher_{.etcd = kv, .dp = dp, .log = capture.logger(), .prefix = kRoot} {
    // A FatalExit thrown out of watch ends only this thread.
    thread_ = std::thread([this] {
      try {
        (void)watcher_.watch(lb::background());
      } catch (const testsupport::FatalExit&) {
      }
    });
  }
  // Cancelling the watches makes watch return, so join does not block. Joining first keeps
  // watcher_ alive while the thread still uses it.
  ~WatcherThread() {
    kv_.cancelWatches();
    thread_.join();
  }

 private:
  testsupport::ObservedKV& kv_;
  be::backendWatcher watcher_;
  std::thread thread_;
};

// A hung answer: the daemon's client gives up after its total time-out
// (60 s in the daemon, shortened here), aborts, and goes on.
TEST(DataplaneFaults, HungAnswerTimesOutAndIsAborted) {
  auto etcd = testsupport::valueOrFail(testsupport::EtcdServer::start());
  ASSERT_TRUE(etcd);
  auto client = connect({etcd->endpoint()});
  ASSERT_TRUE(client);
  testsupport::ObservedKV kv(*client);
  const std::string lb = "a1";
  dpemu::Emulator emu(dpemu::Options{.backends = {{backendOf(lb), {}}}});
  ASSERT_TRUE(emu.start());
  // Short time-outs, so a hung answer fails within about a second instead of a minute.
  auto dp = dataplane::NewClient(emu.url() + "/", {dataplane::WithTimeouts(500ms, 1s)});
  ASSERT_TRUE(dp);
  testsupport::LogCapture capture;
  WatcherThread watcher(kv, *dp, capture);
  // The same readiness probe as Daemon::awaitWatching, read from the captured log: at most 100
  // puts, 100 ms apart.
  for (int i = 0; i < 100 && capture.count("skipping event") == 0; ++i) {
    ASSERT_TRUE(client->put(std::string(kRoot) + "/ready", ""));
    (void)capture.waitForCount("skipping event", 1, 100ms);
  }
  ASSERT_GT(capture.count("skipping event"), 0u);

  // A hung version request fails before any transaction exists, so it causes no abort; hangs
  // inside the transaction cause one.
  const FaultCase cases[] = {
      {"hung configuration version",
       {{.method = "GET", .pathRegex = ".*/configuration/version/?", .hang = true}},
       false,
       0},
      {"hung server request in the transaction",
       {{.method = "POST", .pathRegex = R"(.*/backends/[^/]+/servers/?)", .hang = true}},
       false,
       1},
      {"hung commit",
       {{.method = "PUT", .pathRegex = R"(/v3/services/haproxy/transactions/[^/]+/?)", .hang = true}},
       false,
       1},
      {"no fault", {}, true, 0},
  };
  // The backend starts empty, so the list stays empty until the "no fault" case applies.
  std::vector<std::string> servers;
  int version = 0;
  for (const FaultCase& c : cases) {
    SCOPED_TRACE(c.what);
    emu.clearFaults();
    emu.clearRequests();
    for (const dpemu::Fault& f : c.faults) ASSERT_TRUE(emu.inject(f));
    // Counted before the write, so the check below sees exactly one new failure for a failed case
    // and none for the applied one.
    const size_t failedBefore = capture.count("applySpec failed");
    ++version;
    ASSERT_TRUE(client->put(specKey(lb), specOfWrite(version)));
    ASSERT_TRUE(awaitStatus(*client, lb, version));
    if (c.applied) servers = {serverOfWrite(version)};
    ASSERT_NO_FATAL_FAILURE(expectOutcome(c, *client, emu, lb, version, servers));
    const std::vector<std::string> failed = capture.withMessage("applySpec failed");
    ASSERT_EQ(failed.size(), failedBefore + (c.applied ? 0 : 1));
    if (!c.applied) {
      // The newest failure must come from the time-out, not from some other error.
      EXPECT_THAT(failed.back(), HasSubstr("timed out"));
    }
  }
}

}  // namespace
}  // namespace systest
