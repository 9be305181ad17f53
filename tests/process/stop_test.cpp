// The daemon and its service manager: a stop on SIGTERM or SIGINT that leaves
// no Data Plane transaction open, readiness through the notify protocol, and
// the warning about an etcd that cannot be reached.

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string_view>
#include <thread>

#include "dataplane-emulator/emulator.hpp"
#include "support/etcd_client.hpp"
#include "support/etcd_server.hpp"
#include "support/gtest_result.hpp"
#include "support/ports.hpp"
#include "support/process.hpp"
#include "support/temp_dir.hpp"

namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::Not;
using Clock = std::chrono::steady_clock;

// The longest a stop may take, whatever the peers do.
constexpr auto kStopBound = 5s;
constexpr const char* kSpecKey = "/t/config/web/a1/spec";
constexpr const char* kSpec = R"({"80":{"endpoints":{"s1":{"address":"127.0.0.1","port":8081}}}})";

using testsupport::occurrences;

double millisSince(Clock::time_point t) { return std::chrono::duration<double, std::milli>(Clock::now() - t).count(); }

// etcd, the emulator in this process and the daemon between them.
class Stack : public ::testing::Test {
 protected:
  void SetUp() override {
    etcd_ = testsupport::valueOrFail(testsupport::EtcdServer::start());
    ASSERT_TRUE(etcd_);
    etcd::Config config;
    config.endpoints = {etcd_->endpoint()};
    auto client = testsupport::EtcdClient::connect(config);
    ASSERT_TRUE(client);
    client_ = std::move(*client);
    emu_.emplace(dpemu::Options{.backends = {{"web--a1--80", {}}}});
    ASSERT_TRUE(emu_->start());
  }

  void TearDown() override {
    daemon_.reset();
    if (emu_) emu_->stop();
  }

  void startDaemon(std::vector<std::string> env = {}) {
    env.push_back("ETCD_PREFIX=/t/");
    daemon_.emplace(std::vector<std::string>{LBSYNCD_BIN, "-etcd-endpoints", etcd_->endpoint(), "-dataplane-url",
                                             emu_->url() + "/"},
                    env);
  }

  // The daemon in a mount namespace of its own where etcDir stands over
  // /etc/haproxy (root only: see canMountOverEtcHaproxy).
  void startDaemonOver(const std::string& etcDir) {
    daemon_.emplace(
        std::vector<std::string>{"/usr/bin/unshare", "-m", "/bin/sh", "-c",
                                 R"(mount --bind "$1" /etc/haproxy && shift && exec "$@")", "sh", etcDir, LBSYNCD_BIN,
                                 "-etcd-endpoints", etcd_->endpoint(), "-dataplane-url", emu_->url() + "/"},
        std::vector<std::string>{"PATH=/usr/sbin:/usr/bin:/sbin:/bin", "ETCD_PREFIX=/t/"});
  }
  static bool canMountOverEtcHaproxy() { return geteuid() == 0 && std::filesystem::is_directory("/etc/haproxy"); }

  // The DELETE requests that named the transaction txid.
  size_t aborts(const std::string& txid) {
    size_t n = 0;
    for (const dpemu::Request& r : emu_->requests()) {
      if (r.method == "DELETE" && r.path.find("/transactions/" + txid) != std::string::npos) ++n;
    }
    return n;
  }

  // The spec watch starts at the current revision: writes until the daemon sees one.
  void awaitWatching() {
    for (int i = 0; i < 100; ++i) {
      ASSERT_TRUE(client_->put("/t/config/ready", ""));
      if (daemon_->waitForStderr("skipping event", 100ms)) return;
    }
    FAIL() << "the daemon never watched: " << daemon_->stderrText();
  }

  // Waits until the emulator has received a request that pred accepts.
  bool awaitRequest(const std::function<bool(const dpemu::Request&)>& pred, std::chrono::milliseconds timeout = 20s) {
    const auto deadline = Clock::now() + timeout;
    for (;;) {
      for (const dpemu::Request& r : emu_->requests()) {
        if (pred(r)) return true;
      }
      if (Clock::now() >= deadline) return false;
      std::this_thread::sleep_for(10ms);
    }
  }

  // Writes the spec and waits until the daemon's reconciliation hangs in its
  // read of the backend's servers; gives the transaction's id.
  std::string hangInTransaction() {
    EXPECT_TRUE(emu_->inject({.method = "GET", .pathRegex = ".*/backends/web--a1--80/servers/?", .hang = true}));
    EXPECT_TRUE(client_->put(kSpecKey, kSpec));
    EXPECT_TRUE(awaitRequest([](const dpemu::Request& r) {
      return r.path.find("/web--a1--80/servers") != std::string::npos;
    })) << daemon_->stderrText();
    EXPECT_EQ(emu_->openTransactions(), 1u);
    // The request log holds no answers: the id comes from the daemon's "begin txn" record.
    EXPECT_TRUE(daemon_->waitForStderr("\"msg\":\"begin txn\"", 10s));
    const std::string log = daemon_->stderrText();
    const size_t at = log.find("\"txid\":\"");
    if (at == std::string::npos) return "";
    const size_t start = at + 8;
    return log.substr(start, log.find('"', start) - start);
  }

  std::optional<std::string> status() {
    auto got = client_->get("/t/config/web/a1/status");
    if (!got || got->empty()) return std::nullopt;
    return got->front().value;
  }

  std::unique_ptr<testsupport::EtcdServer> etcd_;
  std::unique_ptr<testsupport::EtcdClient> client_;
  std::optional<dpemu::Emulator> emu_;
  std::optional<testsupport::Process> daemon_;
};

// A stop while a request of an open transaction hangs in the Data Plane API:
// the request is cut, the transaction aborted, the failure put on record, and
// the process ends by the signal it got.
TEST_F(Stack, StopDuringAHungRequestAbortsTheTransaction) {
  for (const int sig : {SIGTERM, SIGINT}) {
    SCOPED_TRACE(sig == SIGTERM ? "SIGTERM" : "SIGINT");
    emu_->clearFaults();
    emu_->clearRequests();
    ASSERT_TRUE(client_->del("/t/config/web/a1/status"));
    startDaemon();
    awaitWatching();
    const std::string txid = hangInTransaction();
    ASSERT_FALSE(txid.empty()) << daemon_->stderrText();

    const auto signalled = Clock::now();
    daemon_->signal(sig);
    ASSERT_TRUE(daemon_->wait(kStopBound)) << "still running " << kStopBound.count() << " s after the signal";
    std::printf("stop during a hung request (%s): %.0f ms\n", sig == SIGTERM ? "SIGTERM" : "SIGINT",
                millisSince(signalled));
    EXPECT_EQ(daemon_->termSignal(), sig);

    EXPECT_TRUE(awaitRequest(
        [&](const dpemu::Request& r) {
          return r.method == "DELETE" && r.path.find("/transactions/" + txid) != std::string::npos;
        },
        0ms))
        << "no abort of " << txid;
    EXPECT_EQ(emu_->openTransactions(), 0u);
    EXPECT_EQ(status(), R"({"specVersion":)" + std::to_string(client_->get(kSpecKey)->front().version) +
                            R"(,"active":0,"failure":1,"addresses":null})");
    const std::string log = daemon_->stderrText();
    EXPECT_THAT(log, HasSubstr(R"("msg":"stopping")"));
    EXPECT_THAT(log, HasSubstr("context canceled"));
    EXPECT_THAT(log, HasSubstr(R"("msg":"status writeback ok")"));
    EXPECT_THAT(log, HasSubstr(R"("msg":"stopped")"));
    EXPECT_THAT(log, Not(HasSubstr("abort txn failed")));
    EXPECT_THAT(log, Not(HasSubstr("stop timed out")));
  }
}

// A stop with nothing to do sends nothing to the Data Plane API.
TEST_F(Stack, IdleStopSendsNoRequest) {
  startDaemon();
  awaitWatching();
  const auto signalled = Clock::now();
  daemon_->signal(SIGTERM);
  ASSERT_TRUE(daemon_->wait(kStopBound));
  std::printf("idle stop: %.0f ms\n", millisSince(signalled));
  EXPECT_EQ(daemon_->termSignal(), SIGTERM);
  EXPECT_TRUE(emu_->requests().empty());
  EXPECT_THAT(daemon_->stderrText(), HasSubstr(R"("msg":"stopped")"));
}

// A second signal ends the process at once, by that signal, even while the
// abort of the first one's stop still waits for its answer.
TEST_F(Stack, SecondSignalEndsAtOnce) {
  startDaemon();
  awaitWatching();
  ASSERT_TRUE(emu_->inject({.method = "DELETE", .pathRegex = ".*/transactions/.*", .hang = true}));
  hangInTransaction();
  daemon_->signal(SIGTERM);
  ASSERT_TRUE(awaitRequest([](const dpemu::Request& r) { return r.method == "DELETE"; })) << daemon_->stderrText();
  daemon_->signal(SIGINT);
  ASSERT_TRUE(daemon_->wait(kStopBound));
  EXPECT_EQ(daemon_->termSignal(), SIGINT);
  EXPECT_THAT(daemon_->stderrText(), HasSubstr(R"("msg":"stopping at once: second signal")"));
  EXPECT_THAT(daemon_->stderrText(), Not(HasSubstr(R"("msg":"stopped")")));
}

// An apply that fails on its own is aborting when the stop comes: the stop
// cuts that abort, which then goes out again on a handle of its own.
TEST_F(Stack, AnAbortCutByTheStopGoesOutAgain) {
  startDaemon();
  awaitWatching();
  ASSERT_TRUE(emu_->inject({.method = "POST", .pathRegex = ".*/servers/?", .status = 500, .body = "no"}));
  ASSERT_TRUE(emu_->inject({.method = "DELETE", .pathRegex = ".*/transactions/.*", .hang = true}));
  ASSERT_TRUE(client_->put(kSpecKey, kSpec));
  ASSERT_TRUE(awaitRequest([](const dpemu::Request& r) { return r.method == "DELETE"; })) << daemon_->stderrText();
  ASSERT_TRUE(daemon_->waitForStderr("\"msg\":\"begin txn\"", 10s));
  const std::string log = daemon_->stderrText();
  const size_t at = log.find("\"txid\":\"") + 8;
  const std::string txid = log.substr(at, log.find('"', at) - at);

  daemon_->signal(SIGTERM);
  ASSERT_TRUE(daemon_->wait(kStopBound)) << daemon_->stderrText();
  EXPECT_EQ(daemon_->termSignal(), SIGTERM);
  EXPECT_EQ(aborts(txid), 2u);
  EXPECT_EQ(emu_->openTransactions(), 0u);
  EXPECT_THAT(daemon_->stderrText(), Not(HasSubstr("abort txn failed")));
  EXPECT_THAT(daemon_->stderrText(), HasSubstr(R"("msg":"stopped")"));
}

// A crash in the middle of an apply leaves the id of its transaction in the
// state directory; the next start aborts that transaction, before its watches
// open, and no other client's.
TEST_F(Stack, ATransactionLeftByACrashIsAbortedAtTheNextStart) {
  const testsupport::TempDir state("lbsyncd-state");
  ASSERT_FALSE(state.path().empty());
  const std::string record = state.path() + "/open-transactions";
  startDaemon({"STATE_DIRECTORY=" + state.path()});
  awaitWatching();
  const std::string txid = hangInTransaction();
  ASSERT_FALSE(txid.empty()) << daemon_->stderrText();
  std::ifstream in(record);
  const std::string recorded((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(recorded, "lbsyncd open transactions\n" + txid + "\n");
  daemon_->kill();
  EXPECT_EQ(daemon_->termSignal(), SIGKILL);

  // Another client's transaction, open across the restart.
  httplib::Client other("127.0.0.1", emu_->port());
  ASSERT_EQ(other.Post("/v3/services/haproxy/transactions?version=1", "{}", "application/json")->status, 201);
  EXPECT_EQ(emu_->openTransactions(), 2u);

  emu_->clearFaults();
  emu_->clearRequests();
  startDaemon({"STATE_DIRECTORY=" + state.path()});
  ASSERT_TRUE(daemon_->waitForStderr("aborted a transaction left open by an earlier run", 10s))
      << daemon_->stderrText();
  awaitWatching();
  const std::string log = daemon_->stderrText();
  EXPECT_LT(log.find("aborted a transaction left open by an earlier run"), log.find("\"msg\":\"skipping event\""));
  EXPECT_THAT(log, HasSubstr(R"("msg":"aborted a transaction left open by an earlier run","txid":")" + txid));
  EXPECT_EQ(aborts(txid), 1u);
  EXPECT_EQ(emu_->requests().size(), 1u) << "nothing but that abort";
  EXPECT_EQ(emu_->openTransactions(), 1u);
  EXPECT_FALSE(std::filesystem::exists(record));

  // A transaction that ends, committed or aborted, leaves no record.
  ASSERT_TRUE(client_->put(kSpecKey, kSpec));
  ASSERT_TRUE(daemon_->waitForStderr(R"("msg":"applied spec")", 10s)) << daemon_->stderrText();
  EXPECT_FALSE(std::filesystem::exists(record));
  ASSERT_TRUE(emu_->inject({.method = "PUT", .pathRegex = ".*/servers/.*", .status = 500, .body = "no"}));
  ASSERT_TRUE(client_->put(kSpecKey, kSpec));
  ASSERT_TRUE(daemon_->waitForStderr(R"("msg":"applySpec failed")", 10s)) << daemon_->stderrText();
  EXPECT_FALSE(std::filesystem::exists(record));
  EXPECT_EQ(emu_->openTransactions(), 1u);
  EXPECT_THAT(daemon_->stderrText(), Not(HasSubstr("transaction record failed")));
}

// A second daemon given the same state directory refuses to start: it would
// take the first one's live transaction for one a crash left, and abort it.
// A pipe at the name the record's temporary file once had holds up nothing.
TEST_F(Stack, ASecondDaemonOnTheSameStateDirectoryRefusesToStart) {
  const testsupport::TempDir state("lbsyncd-state");
  ASSERT_FALSE(state.path().empty());
  const std::string record = state.path() + "/open-transactions";
  ASSERT_EQ(mkfifo((record + ".new").c_str(), 0600), 0);
  startDaemon({"STATE_DIRECTORY=" + state.path()});
  awaitWatching();
  const std::string txid = hangInTransaction();
  ASSERT_FALSE(txid.empty()) << daemon_->stderrText();

  testsupport::Process second({LBSYNCD_BIN, "-etcd-endpoints", etcd_->endpoint(), "-dataplane-url", emu_->url() + "/"},
                              {"ETCD_PREFIX=/t/", "STATE_DIRECTORY=" + state.path()});
  ASSERT_EQ(second.wait(20s), 1) << second.stderrText();
  EXPECT_THAT(second.stderrText(), HasSubstr(R"("level":"fatal",)"));
  EXPECT_THAT(second.stderrText(),
              HasSubstr(R"("msg":"state directory )" + state.path() + R"( is in use by another lbsyncd")"));
  EXPECT_THAT(second.stderrText(), Not(HasSubstr("earlier run")));
  EXPECT_EQ(aborts(txid), 0u);
  std::ifstream in(record);
  EXPECT_EQ(std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>()),
            "lbsyncd open transactions\n" + txid + "\n");

  // The first goes on: its stop aborts its own transaction and clears the record.
  ASSERT_TRUE(daemon_->running());
  daemon_->signal(SIGTERM);
  ASSERT_TRUE(daemon_->wait(kStopBound)) << daemon_->stderrText();
  EXPECT_EQ(aborts(txid), 1u);
  EXPECT_FALSE(std::filesystem::exists(record));
  EXPECT_THAT(daemon_->stderrText(), Not(HasSubstr("transaction record failed")));
}

// A write cut short leaves its temporary file beside the blocklist; the
// daemon removes such files when it starts, and when it ends at once.
TEST_F(Stack, LeftoverTemporaryFilesGoAtStartAndAtAForcedEnd) {
  if (!canMountOverEtcHaproxy()) GTEST_SKIP() << "needs root and /etc/haproxy to mount a test directory over it";
  const testsupport::TempDir etc("lbsyncd-etc");
  ASSERT_FALSE(etc.path().empty());
  const auto plant = [&](const std::string& name) {
    std::ofstream(etc.path() + "/" + name) << "10.0.0.1\n";
    return etc.path() + "/" + name;
  };
  const std::string list = plant("www-blocklist");
  const std::string leftover = plant("www-blocklist123");
  const std::string notOurs = plant("www-blocklist0123");
  startDaemonOver(etc.path());
  ASSERT_TRUE(
      daemon_->waitForStderr(R"("msg":"removed leftover temporary file","file":"/etc/haproxy/www-blocklist123")", 10s))
      << daemon_->stderrText();
  EXPECT_FALSE(std::filesystem::exists(leftover));
  EXPECT_TRUE(std::filesystem::exists(list));
  EXPECT_TRUE(std::filesystem::exists(notOurs));

  // A second signal ends a stop held by a hung abort while a write is under way.
  awaitWatching();
  ASSERT_TRUE(emu_->inject({.method = "DELETE", .pathRegex = ".*/transactions/.*", .hang = true}));
  hangInTransaction();
  daemon_->signal(SIGTERM);
  ASSERT_TRUE(awaitRequest([](const dpemu::Request& r) { return r.method == "DELETE"; })) << daemon_->stderrText();
  const std::string underWay = plant("www-blocklist4567");
  daemon_->signal(SIGINT);
  ASSERT_TRUE(daemon_->wait(kStopBound));
  EXPECT_EQ(daemon_->termSignal(), SIGINT);
  EXPECT_FALSE(std::filesystem::exists(underWay));
  EXPECT_TRUE(std::filesystem::exists(list));
  EXPECT_TRUE(std::filesystem::exists(notOurs));
  EXPECT_THAT(daemon_->stderrText(), HasSubstr("\"file\":\"/etc/haproxy/www-blocklist4567\""));
}

// Peers that answer nothing at all hold a stop no longer than its bound.
TEST_F(Stack, StopWithinTheBoundWhenEveryPeerHangs) {
  startDaemon();
  awaitWatching();
  ASSERT_TRUE(emu_->inject({.method = "DELETE", .pathRegex = ".*/transactions/.*", .hang = true}));
  hangInTransaction();
  etcd_->freeze();
  const auto signalled = Clock::now();
  daemon_->signal(SIGTERM);
  const bool ended = daemon_->wait(kStopBound).has_value();
  etcd_->thaw();
  ASSERT_TRUE(ended) << daemon_->stderrText();
  std::printf("stop with every peer hung: %.0f ms\n", millisSince(signalled));
  EXPECT_EQ(daemon_->termSignal(), SIGTERM);
}

// A datagram socket standing in for the service manager's.
class NotifySocket {
 public:
  NotifySocket() {
    path_ = std::filesystem::temp_directory_path() / ("lbsyncd-notify-" + std::to_string(getpid()));
    std::filesystem::remove(path_);
    fd_ = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", path_.c_str());
    bound_ = bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  }
  ~NotifySocket() {
    close(fd_);
    std::filesystem::remove(path_);
  }
  bool bound() const { return bound_; }
  std::string path() const { return path_; }

  // The next message, or nothing after the timeout.
  std::optional<std::string> next(std::chrono::milliseconds timeout) {
    pollfd p{fd_, POLLIN, 0};
    if (poll(&p, 1, static_cast<int>(timeout.count())) != 1) return std::nullopt;
    // Far above the manager's own buffer, so that a datagram too long for it shows whole.
    std::string buf(256 * 1024, '\0');
    const ssize_t n = recv(fd_, buf.data(), buf.size(), 0);
    if (n < 0) return std::nullopt;
    buf.resize(static_cast<size_t>(n));
    return buf;
  }
  // Reads messages until one holds needle; gives it, or nothing after the timeout.
  std::optional<std::string> awaitMessage(const std::string& needle, std::chrono::milliseconds timeout = 20s) {
    const auto deadline = Clock::now() + timeout;
    for (;;) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
      if (left <= 0ms) return std::nullopt;
      std::optional<std::string> m = next(left);
      if (!m) return std::nullopt;
      seen_.push_back(*m);
      if (m->find(needle) != std::string::npos) return m;
    }
  }
  // Takes the messages already queued into seen().
  void drain() {
    while (std::optional<std::string> m = next(0ms)) seen_.push_back(*m);
  }
  const std::vector<std::string>& seen() const { return seen_; }

 private:
  std::string path_;
  int fd_ = -1;
  bool bound_ = false;
  std::vector<std::string> seen_;
};

TEST_F(Stack, TellsTheServiceManager) {
  NotifySocket manager;
  ASSERT_TRUE(manager.bound());
  startDaemon({"NOTIFY_SOCKET=" + manager.path()});

  const std::optional<std::string> ready = manager.awaitMessage("READY=1");
  ASSERT_TRUE(ready) << daemon_->stderrText();
  EXPECT_THAT(*ready, HasSubstr("STATUS=watching /t/config; no spec handled yet"));
  for (const std::string& m : manager.seen()) {
    if (m != *ready) {
      EXPECT_THAT(m, HasSubstr("STATUS=waiting for etcd")) << m;
    }
  }
  // READY=1 means open: the first write after it is seen.
  ASSERT_TRUE(client_->put("/t/config/ready", ""));
  EXPECT_TRUE(daemon_->waitForStderr("skipping event", 10s)) << daemon_->stderrText();

  ASSERT_TRUE(client_->put(kSpecKey, kSpec));
  EXPECT_TRUE(manager.awaitMessage("STATUS=watching /t/config; last spec web/a1 version 1 applied"));
  ASSERT_TRUE(emu_->inject({.method = "POST", .pathRegex = ".*/transactions/?", .status = 503, .body = "busy"}));
  ASSERT_TRUE(client_->put(kSpecKey, kSpec));
  const std::optional<std::string> failed = manager.awaitMessage("version 2 failed");
  ASSERT_TRUE(failed);
  EXPECT_THAT(*failed, HasSubstr("failed: begin txn failed: "));

  daemon_->signal(SIGTERM);
  const std::optional<std::string> stopping = manager.awaitMessage("STOPPING=1");
  ASSERT_TRUE(stopping);
  EXPECT_THAT(*stopping, HasSubstr("STATUS=stopping on SIGTERM; last spec web/a1 version 2 failed"));
  EXPECT_TRUE(daemon_->wait(kStopBound));
}

// Whoever may write spec keys must not be able to add fields of their own to
// the notify message (MAINPID= would hand the service's stop signals to
// another process): the key's text reaches the status as one line.
TEST_F(Stack, KeyTextStaysOneStatusLine) {
  NotifySocket manager;
  ASSERT_TRUE(manager.bound());
  startDaemon({"NOTIFY_SOCKET=" + manager.path()});
  ASSERT_TRUE(manager.awaitMessage("READY=1")) << daemon_->stderrText();

  ASSERT_TRUE(client_->put("/t/config/web/x\nMAINPID=1\nNOTIFYACCESS=all\r\n\xff/spec", kSpec));
  const std::optional<std::string> status = manager.awaitMessage("last spec web/x");
  ASSERT_TRUE(status) << daemon_->stderrText();
  // The backend does not exist, so the document fails, and the error text names the key's name too.
  EXPECT_THAT(*status,
              ::testing::StartsWith(
                  "STATUS=watching /t/config; last spec web/x MAINPID=1 NOTIFYACCESS=all  \uFFFD version 1 failed"));
  EXPECT_THAT(*status, Not(HasSubstr("\n")));
}

// The code points of text, or nothing when it is not UTF-8.
std::optional<std::u32string> decodeUtf8(std::string_view text) {
  std::u32string out;
  for (size_t i = 0; i < text.size();) {
    const auto b = static_cast<unsigned char>(text[i]);
    const size_t len = b < 0x80 ? 1 : (b >> 5) == 0x6 ? 2 : (b >> 4) == 0xE ? 3 : (b >> 3) == 0x1E ? 4 : 0;
    if (len == 0 || i + len > text.size()) return std::nullopt;
    char32_t c = len == 1 ? b : b & (0x7F >> len);
    for (size_t k = 1; k < len; ++k) {
      const auto cont = static_cast<unsigned char>(text[i + k]);
      if ((cont & 0xC0) != 0x80) return std::nullopt;
      c = (c << 6) | (cont & 0x3F);
    }
    constexpr char32_t kLeast[] = {0, 0, 0x80, 0x800, 0x10000};
    if (c < kLeast[len] || c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) return std::nullopt;
    out += c;
    i += len;
  }
  return out;
}

// What the service manager accepts: at most its buffer, UTF-8 without
// non-characters, and lines that are each one known field.
void expectAcceptable(const std::string& m) {
  EXPECT_LE(m.size(), 4096u) << m.substr(0, 200);
  const std::optional<std::u32string> text = decodeUtf8(m);
  ASSERT_TRUE(text) << "not UTF-8: " << m.substr(0, 200);
  for (const char32_t c : *text) {
    EXPECT_FALSE((c & 0xFFFE) == 0xFFFE || (c >= 0xFDD0 && c <= 0xFDEF))
        << "non-character U+" << std::hex << static_cast<uint32_t>(c);
    EXPECT_FALSE(c != '\n' && (c < 0x20 || (c >= 0x7F && c <= 0x9F)))
        << "control U+" << std::hex << static_cast<uint32_t>(c);
  }
  std::istringstream lines(m);
  for (std::string line; std::getline(lines, line);) {
    EXPECT_TRUE(line == "READY=1" || line == "STOPPING=1" || line.starts_with("STATUS=")) << line.substr(0, 200);
  }
}

// Texts of any length or content leave every notify message one that the
// service manager takes: it drops a longer one, READY=1 or STOPPING=1 in it
// included, and refuses one holding a non-character.
TEST_F(Stack, NotifyMessagesStayWithinWhatTheManagerTakes) {
  const std::string chars = "\uFFFE\uFFFF\U0001FFFE\U0010FFFF\uFDD0\uFDEF\u0080\u0085\u009F";
  const std::string shown = "\uFFFD\uFFFD\uFFFD\uFFFD\uFFFD\uFFFD   ";
  const std::string longName(100000, 'n');
  struct Case {
    std::string prefix;
    std::vector<std::string> names;  // spec keys' names, written in turn
    std::string lastShown;           // how the last of them shows in the status at the stop
  };
  const Case cases[] = {
      {"/t/", {"x" + chars + "y", longName}, "last spec web/" + std::string(200, 'n') + "... version 1 failed: "},
      {"/t/", {longName, "x" + chars + "y"}, "last spec web/x" + shown + "y version 1 failed: "},
      // A status too long for the manager's buffer from the start.
      {"/t" + std::string(5000, 'p') + "/", {"z"}, "last spec web/z version 1 failed: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.prefix.substr(0, 10) + " " + c.names.front().substr(0, 10));
    NotifySocket manager;
    ASSERT_TRUE(manager.bound());
    daemon_.emplace(std::vector<std::string>{LBSYNCD_BIN, "-etcd-endpoints", etcd_->endpoint(), "-dataplane-url",
                                             emu_->url() + "/", "-etcd-prefix", c.prefix},
                    std::vector<std::string>{"NOTIFY_SOCKET=" + manager.path()});
    const std::optional<std::string> ready = manager.awaitMessage("READY=1");
    ASSERT_TRUE(ready) << daemon_->stderrText();
    EXPECT_TRUE(ready->starts_with("READY=1\nSTATUS=")) << ready->substr(0, 200);

    for (const std::string& name : c.names) ASSERT_TRUE(client_->put(c.prefix + "config/web/" + name + "/spec", kSpec));
    // Events come in order: once this one is skipped, both documents are done.
    ASSERT_TRUE(client_->put(c.prefix + "config/done", ""));
    ASSERT_TRUE(daemon_->waitForStderr(R"(config/done","w_kv_crev")", 20s)) << daemon_->stderrText().substr(0, 2000);

    daemon_->signal(SIGTERM);
    const std::optional<std::string> stopping = manager.awaitMessage("STOPPING=1");
    ASSERT_TRUE(stopping) << daemon_->stderrText().substr(0, 2000);
    EXPECT_THAT(*stopping, HasSubstr("STATUS=stopping on SIGTERM; " + c.lastShown));
    ASSERT_TRUE(daemon_->wait(kStopBound));
    manager.drain();
    for (const std::string& m : manager.seen()) expectAcceptable(m);
    if (c.prefix.size() > 4096) {
      EXPECT_TRUE(std::ranges::any_of(manager.seen(), [](const std::string& m) {
        return m.size() == 4096 && m.ends_with("ppp...");
      })) << "no status cut to fit";
    }
    for (const std::string& name : c.names) ASSERT_TRUE(client_->del(c.prefix + "config/web/" + name + "/spec"));
    ASSERT_TRUE(client_->del(c.prefix + "config/done"));
  }
}

// An etcd that cannot be reached shows in the log within seconds, then
// seldom: the first records and their spacing.
TEST(Unreachable, WarnsNamingTheEndpointAndTheCause) {
  const std::string endpoint = "http://127.0.0.1:" + std::to_string(testsupport::freePort());
  testsupport::Process daemon({LBSYNCD_BIN, "-etcd-endpoints", endpoint}, {"DATAPLANE_URL=http://127.0.0.1:1/"});
  const auto started = Clock::now();
  const std::string warning = R"("level":"warn",)";
  const std::string text = "etcd unreachable for ";
  ASSERT_TRUE(daemon.waitForStderr(text, 15s)) << daemon.stderrText();
  std::printf("first warning %.0f ms after start\n", millisSince(started));
  std::string log = daemon.stderrText();
  const size_t at = log.find(text);
  const std::string record = log.substr(log.rfind('\n', at) + 1, log.find('\n', at) - log.rfind('\n', at) - 1);
  EXPECT_THAT(record, HasSubstr(warning));
  EXPECT_THAT(record, HasSubstr(endpoint + ": rpc error: code = Unavailable"));
  EXPECT_THAT(record, HasSubstr("Connection refused"));
  EXPECT_THAT(record, HasSubstr(R"("etcd_severity":"warn")"));

  // The second comes twice the first's delay later, not sooner.
  const auto first = Clock::now();
  const auto second = [&] { return occurrences(daemon.stderrText(), text) >= 2; };
  while (!second() && Clock::now() - first < 30s) std::this_thread::sleep_for(100ms);
  ASSERT_TRUE(second()) << daemon.stderrText();
  std::printf("second warning %.0f ms after the first\n", millisSince(first));
  EXPECT_GE(Clock::now() - first, 8s);
  EXPECT_TRUE(daemon.running());
}

// An etcd that is down does not hold the service manager's start (and a
// host's boot): the daemon says it is ready while its watches still wait,
// and its status shows the outage.
TEST(Unreachable, ReadyAllTheSameWithTheOutageInTheStatus) {
  NotifySocket manager;
  ASSERT_TRUE(manager.bound());
  const std::string endpoint = "http://127.0.0.1:" + std::to_string(testsupport::freePort());
  testsupport::Process daemon({LBSYNCD_BIN, "-etcd-endpoints", endpoint, "-etcd-prefix", "/t/"},
                              {"DATAPLANE_URL=http://127.0.0.1:1/", "NOTIFY_SOCKET=" + manager.path()});
  const std::optional<std::string> ready = manager.awaitMessage("READY=1");
  ASSERT_TRUE(ready) << daemon.stderrText();
  EXPECT_THAT(*ready, HasSubstr("STATUS=waiting for etcd to open the watches; no spec handled yet"));
  const std::optional<std::string> outage = manager.awaitMessage("STATUS=etcd unreachable for ");
  ASSERT_TRUE(outage) << daemon.stderrText();
  EXPECT_THAT(*outage, HasSubstr(endpoint + ": rpc error: code = Unavailable"));
  EXPECT_THAT(*outage, HasSubstr("; no spec handled yet"));
  EXPECT_TRUE(daemon.running());
}

}  // namespace
