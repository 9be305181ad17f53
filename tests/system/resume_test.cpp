// The daemon's resume from its state directory, as a process against a real
// etcd and the Data Plane emulator: writes made while it is stopped, killed
// or cut off are handled at its next start, each once, at its latest
// version and in the order written.

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <thread>

#include "support/blocklist_record.hpp"
#include "support/etcd_server.hpp"
#include "support/files.hpp"
#include "support/gtest_result.hpp"
#include "support/temp_dir.hpp"
#include "system/harness.hpp"
#include "system/tcp_relay.hpp"

namespace systest {
namespace {

using namespace std::chrono_literals;
using testsupport::occurrences;

const std::string kBlocklistKey = std::string(kPrefix) + "acls/www/blocklist";
const std::string kResumeOn = "LBSYNCD_RESUME=1";

// How many lines of text hold both a and b.
size_t linesWith(const std::string& text, const std::string& a, const std::string& b) {
  std::istringstream in(text);
  size_t n = 0;
  for (std::string line; std::getline(in, line);) {
    if (line.find(a) != std::string::npos && line.find(b) != std::string::npos) ++n;
  }
  return n;
}

std::string slurp(const std::string& path) { return testsupport::readFile(path).value_or(""); }

dpemu::Backends seed() { return {{backendOf("a1"), {}}, {backendOf("a2"), {}}, {backendOf("a3"), {}}}; }

int portOf(const std::string& endpoint) { return std::stoi(endpoint.substr(endpoint.rfind(':') + 1)); }

class ResumeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    etcd_ = testsupport::valueOrFail(testsupport::EtcdServer::start());
    ASSERT_TRUE(etcd_);
    client_ = connect({etcd_->endpoint()});
    ASSERT_TRUE(client_);
    ASSERT_FALSE(state_.path().empty());
    ASSERT_FALSE(haproxy_.path().empty());
    ASSERT_TRUE(emu_.start());
  }

  // The daemon with the state directory and `env`. As root its
  // /etc/haproxy is the test's directory (a mount namespace of its own), so
  // its blocklist can be read; otherwise the blocklist is not looked at.
  std::unique_ptr<testsupport::Process> start(const std::vector<std::string>& env,
                                              std::optional<std::string> endpoint = std::nullopt) {
    std::vector<std::string> vars{"PATH=/usr/sbin:/usr/bin:/sbin:/bin",
                                  "TESTDIR=" + haproxy_.path(),
                                  "LBSYNCD=" LBSYNCD_BIN,
                                  "ENDPOINT=" + endpoint.value_or(etcd_->endpoint()),
                                  "DPURL=" + emu_.url() + "/",
                                  std::string("ETCD_PREFIX=") + kPrefix};
    const bool ownStateDirectory =
        std::ranges::any_of(env, [](const std::string& v) { return v.starts_with("STATE_DIRECTORY="); });
    if (!ownStateDirectory) vars.push_back("STATE_DIRECTORY=" + state_.path());
    vars.insert(vars.end(), env.begin(), env.end());
    const std::string run = R"(exec "$LBSYNCD" -etcd-endpoints "$ENDPOINT" -dataplane-url "$DPURL")";
    if (blocklistSeen()) {
      return std::make_unique<testsupport::Process>(
          std::vector<std::string>{"/usr/bin/unshare", "-m", "/bin/sh", "-c",
                                   R"(mount --bind "$TESTDIR" /etc/haproxy && )" + run},
          vars);
    }
    return std::make_unique<testsupport::Process>(std::vector<std::string>{"/bin/sh", "-c", run}, vars);
  }

  static bool blocklistSeen() { return geteuid() == 0 && std::filesystem::is_directory("/etc/haproxy"); }

  // Both roads have caught up (or kept their first revision) and watch from
  // there: every write from now on reaches the watches.
  static bool awaitResumed(testsupport::Process& daemon) {
    for (int i = 0; i < 300; ++i) {
      const std::string log = daemon.stderrText();
      const auto has = [&](const std::string& road) {
        return log.find(R"("msg":"resumed",)" + road) != std::string::npos ||
               log.find(R"("msg":"resume: nothing kept",)" + road) != std::string::npos;
      };
      if (has(R"("w_pfx")") && has(R"("etcd_key")")) return true;
      std::this_thread::sleep_for(50ms);
    }
    return false;
  }

  // The daemon's spec watch is open once it has seen a key that it skips.
  bool awaitWatching(testsupport::Process& daemon) {
    for (int i = 0; i < 100; ++i) {
      (void)client_->put(std::string(kRoot) + "/ready", "");
      if (daemon.waitForStderr("skipping event", 100ms)) return true;
    }
    return false;
  }

  static void stop(testsupport::Process& daemon) {
    daemon.signal(SIGTERM);
    const std::optional<int> status = daemon.wait(10s);
    ASSERT_TRUE(status) << daemon.stderrText();
    EXPECT_EQ(daemon.termSignal(), SIGTERM) << daemon.stderrText();
  }

  void write(const std::string& lb, int n) { ASSERT_TRUE(putOnce(*client_, specKey(lb), specOfWrite(n))) << n; }

  int64_t specVersion(const std::string& lb) {
    const std::optional<be::lbStatus> s = statusOf(*client_, lb);
    return s ? s->SpecVersion : 0;
  }

  // Waits until the daemon has written the blocklist `n` times.
  static bool awaitBlocklistWrites(testsupport::Process& daemon, size_t n) {
    for (int i = 0; i < 400 && occurrences(daemon.stderrText(), R"("msg":"blocklist write ok")") < n; ++i) {
      std::this_thread::sleep_for(50ms);
    }
    return occurrences(daemon.stderrText(), R"("msg":"blocklist write ok")") == n;
  }

  std::string blocklistFile() const { return slurp(haproxy_.path() + "/www-blocklist"); }

  std::unique_ptr<testsupport::EtcdServer> etcd_;
  std::unique_ptr<testsupport::EtcdClient> client_;
  testsupport::TempDir state_{"resume-state"};
  testsupport::TempDir haproxy_{"resume-haproxy"};
  CommitLog commits_{seed()};
  // A daemon to kill the moment a commit is made, before its answer leaves.
  std::atomic<pid_t> killAtCommit_{0};
  dpemu::Emulator emu_{dpemu::Options{.backends = seed(), .onCommit = [this](const dpemu::Configuration& c) {
                                        commits_.observer()(c);
                                        if (const pid_t pid = killAtCommit_.exchange(0); pid > 0) ::kill(pid, SIGKILL);
                                      }}};
};

// Writes made while the daemon was stopped (several keys, one of them three
// times, and the blocklist twice) are each handled once at the next start,
// at the latest version, in the order of those latest writes; the status
// records that version. Then the watch goes on, and a start after that
// applies nothing again. With the history compacted past the revision kept
// while stopped, the same.
class ResumeAfterStopTest : public ResumeTest, public ::testing::WithParamInterface<bool> {};

TEST_P(ResumeAfterStopTest, WritesWhileStoppedAreHandledOnceAtTheirLatestVersionInOrder) {
  const bool compacted = GetParam();
  {
    auto first = start({kResumeOn});
    ASSERT_TRUE(awaitResumed(*first)) << first->stderrText();
    EXPECT_EQ(occurrences(first->stderrText(), R"("msg":"resume: nothing kept")"), 2u) << first->stderrText();
    ASSERT_NO_FATAL_FAILURE(write("a1", 1));
    ASSERT_TRUE(awaitStatus(*client_, "a1", 1)) << first->stderrText();
    ASSERT_TRUE(client_->put(kBlocklistKey, testsupport::blockRecord("192.0.2.1", 1min)));
    if (blocklistSeen()) {
      ASSERT_TRUE(awaitBlocklistWrites(*first, 1)) << first->stderrText();
    }
    ASSERT_NO_FATAL_FAILURE(stop(*first));

    // While stopped: a2 three times, a1 and a3 once, the blocklist twice.
    ASSERT_NO_FATAL_FAILURE(write("a2", 2));
    ASSERT_NO_FATAL_FAILURE(write("a1", 3));
    ASSERT_NO_FATAL_FAILURE(write("a2", 4));
    ASSERT_NO_FATAL_FAILURE(write("a3", 5));
    ASSERT_NO_FATAL_FAILURE(write("a2", 6));
    ASSERT_TRUE(client_->put(kBlocklistKey, testsupport::blockRecord("192.0.2.2", 1min)));
    const auto last = client_->put(kBlocklistKey, testsupport::blockRecord("192.0.2.3", 1min));
    ASSERT_TRUE(last);
    if (compacted) {
      ASSERT_TRUE(client_->compact(*last));
    }

    auto second = start({kResumeOn});
    ASSERT_TRUE(awaitResumed(*second)) << second->stderrText();
    EXPECT_EQ(commits_.commits(), (std::vector<std::string>{expectedCommit("a1", 1), expectedCommit("a1", 3),
                                                            expectedCommit("a3", 5), expectedCommit("a2", 6)}))
        << second->stderrText();
    EXPECT_EQ(specVersion("a1"), 2);
    EXPECT_EQ(specVersion("a2"), 3);
    EXPECT_EQ(specVersion("a3"), 1);
    EXPECT_EQ(occurrences(second->stderrText(), R"("spec_keys":3})"), 1u) << second->stderrText();
    // Each caught-up event is told apart from a watch event by the revision it resumed after.
    EXPECT_EQ(linesWith(second->stderrText(), R"("msg":"processing event")", R"("w_resume_rev":)"), 3u)
        << second->stderrText();
    if (blocklistSeen()) {
      EXPECT_EQ(occurrences(second->stderrText(), R"("blocklist_writes":1})"), 1u) << second->stderrText();
      EXPECT_TRUE(awaitBlocklistWrites(*second, 1)) << second->stderrText();
      EXPECT_EQ(blocklistFile(), "192.0.2.3\n");
    }

    // The watch goes on after the catch-up.
    ASSERT_NO_FATAL_FAILURE(write("a3", 7));
    ASSERT_TRUE(awaitStatus(*client_, "a3", 2)) << second->stderrText();
    ASSERT_NO_FATAL_FAILURE(stop(*second));

    // What was handled and kept is not applied again.
    auto third = start({kResumeOn});
    ASSERT_TRUE(awaitResumed(*third)) << third->stderrText();
    EXPECT_EQ(occurrences(third->stderrText(), R"("spec_keys":0})"), 1u) << third->stderrText();
    EXPECT_EQ(commits_.size(), 5u) << third->stderrText();
    if (blocklistSeen()) {
      EXPECT_EQ(occurrences(third->stderrText(), R"("blocklist_writes":0})"), 1u);
    }
    EXPECT_EQ(emu_.openTransactions(), 0u);
  }
}

INSTANTIATE_TEST_SUITE_P(History, ResumeAfterStopTest, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "Compacted" : "Kept"; });

// Without the setting, and at the first start with it, nothing written
// before the start is applied.
struct OldWriteCase {
  const char* name;
  std::vector<std::string> env;
  bool runBefore;  // a run, stopped before the old write
};

class NothingOldTest : public ResumeTest, public ::testing::WithParamInterface<OldWriteCase> {};

TEST_P(NothingOldTest, NothingOldIsAppliedWithoutTheSettingOrAtTheFirstStart) {
  const OldWriteCase& c = GetParam();
  {
    if (c.runBefore) {
      auto before = start(c.env);
      ASSERT_TRUE(awaitWatching(*before)) << before->stderrText();
      ASSERT_NO_FATAL_FAILURE(stop(*before));
    }
    ASSERT_NO_FATAL_FAILURE(write("a1", 1));
    auto daemon = start(c.env);
    ASSERT_TRUE(awaitWatching(*daemon)) << daemon->stderrText();
    ASSERT_NO_FATAL_FAILURE(write("a2", 2));
    ASSERT_TRUE(awaitStatus(*client_, "a2", 1)) << daemon->stderrText();
    EXPECT_EQ(commits_.commits(), std::vector<std::string>{expectedCommit("a2", 2)});
    EXPECT_EQ(specVersion("a1"), 0);
    const bool resumes = c.env == std::vector<std::string>{kResumeOn};
    EXPECT_EQ(std::filesystem::exists(state_.path() + "/spec-revision"), resumes);
    EXPECT_EQ(occurrences(daemon->stderrText(), "resume"), resumes ? 2u : 0u) << daemon->stderrText();
  }
}

INSTANTIATE_TEST_SUITE_P(Starts, NothingOldTest,
                         ::testing::Values(OldWriteCase{"Unset", {}, true},
                                           OldWriteCase{"Zero", {"LBSYNCD_RESUME=0"}, true},
                                           OldWriteCase{"FirstStart", {"LBSYNCD_RESUME=1"}, false}),
                         [](const auto& info) { return std::string(info.param.name); });

// A kill between the commit and the status write-back: the next start
// applies that write again and records its version.
TEST_F(ResumeTest, AWriteWhoseStatusAKillCutShortIsHandledAgainAtTheNextStart) {
  auto first = start({kResumeOn});
  ASSERT_TRUE(awaitResumed(*first)) << first->stderrText();
  ASSERT_NO_FATAL_FAILURE(write("a1", 1));
  ASSERT_TRUE(awaitStatus(*client_, "a1", 1)) << first->stderrText();
  killAtCommit_ = first->pid();
  ASSERT_NO_FATAL_FAILURE(write("a1", 2));
  ASSERT_TRUE(first->wait(10s)) << first->stderrText();
  EXPECT_EQ(first->termSignal(), SIGKILL);
  EXPECT_EQ(commits_.commits(), (std::vector<std::string>{expectedCommit("a1", 1), expectedCommit("a1", 2)}));
  EXPECT_EQ(specVersion("a1"), 1);

  auto second = start({kResumeOn});
  ASSERT_TRUE(awaitStatus(*client_, "a1", 2)) << second->stderrText();
  ASSERT_TRUE(awaitResumed(*second)) << second->stderrText();
  EXPECT_EQ(occurrences(second->stderrText(), R"("spec_keys":1})"), 1u) << second->stderrText();
  EXPECT_EQ(emu_.openTransactions(), 0u);
}

// A write made while the catch-up is under way is handled once, after it:
// the catch-up reads the store at one revision and the watch goes on from
// the next.
TEST_F(ResumeTest, AWriteDuringTheCatchUpIsHandledOnceAfterIt) {
  auto first = start({kResumeOn});
  ASSERT_TRUE(awaitResumed(*first)) << first->stderrText();
  ASSERT_NO_FATAL_FAILURE(stop(*first));
  ASSERT_NO_FATAL_FAILURE(write("a1", 1));
  // The catch-up's apply waits at its first request until the test has written.
  ASSERT_TRUE(
      emu_.inject(dpemu::Fault{.method = "GET", .pathRegex = ".*/configuration/version/?", .status = 0, .delay = 3s}));
  auto second = start({kResumeOn});
  bool held = false;
  for (int i = 0; i < 400 && !held; ++i) {
    held = !emu_.requests().empty();
    if (!held) std::this_thread::sleep_for(25ms);
  }
  ASSERT_TRUE(held) << second->stderrText();
  ASSERT_NO_FATAL_FAILURE(write("a1", 2));
  ASSERT_NO_FATAL_FAILURE(write("a2", 3));
  ASSERT_TRUE(awaitStatus(*client_, "a2", 1)) << second->stderrText();
  ASSERT_TRUE(awaitStatus(*client_, "a1", 2)) << second->stderrText();
  EXPECT_EQ(commits_.commits(),
            (std::vector<std::string>{expectedCommit("a1", 1), expectedCommit("a1", 2), expectedCommit("a2", 3)}))
      << second->stderrText();
}

// The spec watch cannot go on past a compaction while the daemon is cut off
// from etcd, and the daemon ends; resuming, the next start catches up on
// what the compaction took from the history.
TEST_F(ResumeTest, TheRestartAfterACompactionPastTheWatchLosesNothing) {
  TcpRelay relay(portOf(etcd_->endpoint()));
  const std::string viaRelay = "http://127.0.0.1:" + std::to_string(relay.port());
  auto first = start({kResumeOn}, viaRelay);
  ASSERT_TRUE(awaitResumed(*first)) << first->stderrText();
  ASSERT_NO_FATAL_FAILURE(write("a1", 1));
  ASSERT_TRUE(awaitStatus(*client_, "a1", 1)) << first->stderrText();

  relay.cut();
  ASSERT_TRUE(first->waitForStderr(R"(etcd watch of \"/t/config\" interrupted)", 30s)) << first->stderrText();
  ASSERT_NO_FATAL_FAILURE(write("a1", 2));
  ASSERT_NO_FATAL_FAILURE(write("a2", 3));
  const auto rev = client_->put(specKey("a1"), specOfWrite(4));
  ASSERT_TRUE(rev);
  ASSERT_TRUE(client_->compact(*rev));
  relay.restore();
  const std::optional<int> status = first->wait(30s);
  ASSERT_TRUE(status) << first->stderrText();
  EXPECT_EQ(*status, 1) << first->stderrText();
  EXPECT_EQ(occurrences(first->stderrText(), R"("msg":"unreachable")"), 1u);

  auto second = start({kResumeOn}, viaRelay);
  ASSERT_TRUE(awaitResumed(*second)) << second->stderrText();
  EXPECT_EQ(commits_.commits(),
            (std::vector<std::string>{expectedCommit("a1", 1), expectedCommit("a2", 3), expectedCommit("a1", 4)}))
      << second->stderrText();
  EXPECT_EQ(specVersion("a1"), 3);
  EXPECT_EQ(specVersion("a2"), 1);
}

// Started while etcd cannot be reached, the catch-up waits for it as the
// watches do: the outage warnings speak for it, and it catches up once etcd
// answers. A stop during that wait ends the daemon as promptly as an idle one.
TEST_F(ResumeTest, TheCatchUpWaitsQuietlyForAnUnreachableEtcdAndAStopEndsTheWait) {
  TcpRelay relay(portOf(etcd_->endpoint()));
  const std::string viaRelay = "http://127.0.0.1:" + std::to_string(relay.port());
  relay.cut();
  {
    auto daemon = start({kResumeOn}, viaRelay);
    // By the second outage warning the catch-up's first attempt has failed.
    ASSERT_TRUE(daemon->waitForStderr("etcd unreachable for 15s", 40s)) << daemon->stderrText();
    ASSERT_NO_FATAL_FAILURE(write("a1", 1));
    relay.restore();
    ASSERT_TRUE(awaitResumed(*daemon)) << daemon->stderrText();
    ASSERT_NO_FATAL_FAILURE(write("a2", 2));
    ASSERT_TRUE(awaitStatus(*client_, "a2", 1)) << daemon->stderrText();
    std::istringstream lines(daemon->stderrText());
    for (std::string line; std::getline(lines, line);) {
      if (atWarnOrAbove(line)) {
        EXPECT_NE(line.find("etcd unreachable for "), std::string::npos) << line;
      }
    }
    ASSERT_NO_FATAL_FAILURE(stop(*daemon));
  }
  relay.cut();
  auto daemon = start({kResumeOn}, viaRelay);
  ASSERT_TRUE(daemon->waitForStderr("etcd unreachable for 5s", 20s)) << daemon->stderrText();
  ASSERT_NO_FATAL_FAILURE(stop(*daemon));
  EXPECT_EQ(occurrences(daemon->stderrText(), R"("msg":"stopped")"), 1u) << daemon->stderrText();
  EXPECT_EQ(occurrences(daemon->stderrText(), R"("msg":"stop timed out")"), 0u) << daemon->stderrText();
}

// A kept revision that cannot be read counts as nothing kept, with a
// warning: the daemon starts, and the file is replaced.
TEST_F(ResumeTest, AnUnreadableKeptRevisionCountsAsNothingKept) {
  std::ofstream(state_.path() + "/spec-revision") << "lbsyncd kept revision\n12";
  ASSERT_NO_FATAL_FAILURE(write("a1", 1));
  auto daemon = start({kResumeOn});
  ASSERT_TRUE(awaitResumed(*daemon)) << daemon->stderrText();
  EXPECT_EQ(occurrences(daemon->stderrText(), R"("msg":"resume: kept revision unreadable, nothing kept")"), 1u)
      << daemon->stderrText();
  EXPECT_NE(slurp(state_.path() + "/spec-revision"), "lbsyncd kept revision\n12");
  ASSERT_NO_FATAL_FAILURE(write("a2", 2));
  ASSERT_TRUE(awaitStatus(*client_, "a2", 1)) << daemon->stderrText();
  EXPECT_EQ(commits_.commits(), std::vector<std::string>{expectedCommit("a2", 2)});
}

// The setting refused: exit status 1 and one fatal record naming it.
TEST_F(ResumeTest, ABadSettingStopsTheStart) {
  const std::pair<std::vector<std::string>, std::string> cases[] = {
      {{"LBSYNCD_RESUME=yes"}, R"(LBSYNCD_RESUME \"yes\": want 1 (on) or 0 (off))"},
      {{kResumeOn, "STATE_DIRECTORY="},
       R"(LBSYNCD_RESUME \"1\": STATE_DIRECTORY is not set, so no revision can be kept)"},
  };
  for (const auto& [env, msg] : cases) {
    auto daemon = start(env);
    const std::optional<int> status = daemon->wait(10s);
    ASSERT_TRUE(status) << msg;
    EXPECT_EQ(*status, 1);
    EXPECT_EQ(occurrences(daemon->stderrText(), R"({"level":"fatal",)"), 1u) << daemon->stderrText();
    EXPECT_EQ(occurrences(daemon->stderrText(), R"("msg":")" + msg + "\""), 1u) << daemon->stderrText();
  }
}

}  // namespace
}  // namespace systest
