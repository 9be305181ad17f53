// The daemon against etcd failures: a three-member cluster losing the member
// the daemon watches through, and a compaction that passes the daemon by
// while it is cut off.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <iostream>
#include <optional>
#include <thread>

#include "support/etcd_server.hpp"
#include "support/gtest_result.hpp"
#include "system/harness.hpp"
#include "system/tcp_relay.hpp"

namespace systest {
namespace {

using namespace std::chrono_literals;

// The etcd client's note when the spec watch breaks and is resumed elsewhere.
const std::string kSpecWatchInterrupted = R"(etcd watch of \"/t/config\" interrupted)";

bool awaitCount(const Daemon& daemon, const std::string& needle, size_t n, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (daemon.count(needle) < n) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(20ms);
  }
  return true;
}

bool awaitLeader(testsupport::EtcdCluster& cluster) {
  for (int i = 0; i < 200; ++i) {
    if (cluster.leader() < cluster.size()) return true;
    std::this_thread::sleep_for(50ms);
  }
  return false;
}

std::vector<std::string> allBut(const std::vector<std::string>& endpoints, size_t i) {
  std::vector<std::string> rest = endpoints;
  rest.erase(rest.begin() + static_cast<std::ptrdiff_t>(i));
  return rest;
}

// The status record of each write, in the order written.
std::vector<std::string> statusesOfWrites(int writes) {
  std::vector<std::string> out;
  for (int v = 1; v <= writes; ++v) {
    be::lbStatus applied;
    applied.SpecVersion = v;
    applied.Active = 1;
    out.push_back(*be::encodeStatus(applied));
  }
  return out;
}

// The member that serves the daemon's spec watch: the one that sends out the
// event of a write under the spec root (which the daemon skips). No other
// watch is open on the root, and the daemon's blocklist watch sees nothing.
std::optional<size_t> specWatchMember(const testsupport::EtcdCluster& cluster, testsupport::EtcdClient& client) {
  constexpr const char* kSent = "etcd_debugging_mvcc_events_total";
  std::vector<long> before;
  for (size_t i = 0; i < cluster.size(); ++i) before.push_back(etcdMetric(cluster.endpoint(i), kSent));
  if (!client.put(std::string(kRoot) + "/probe", "")) return std::nullopt;
  for (int attempt = 0; attempt < 100; ++attempt) {
    for (size_t i = 0; i < cluster.size(); ++i) {
      if (etcdMetric(cluster.endpoint(i), kSent) > before[i]) return i;
    }
    std::this_thread::sleep_for(50ms);
  }
  return std::nullopt;
}

// Three times the member that carries the daemon's spec watch is killed, and
// brought back before the next round. Specs are written before, during and
// after each loss, some while the daemon is still busy with the ones before;
// writes go through the members that stay, so each lands exactly once.
TEST(EtcdFailover, WatchGoesOnThroughAnotherMemberWithoutLossOrRepetition) {
  auto cluster = testsupport::valueOrFail(testsupport::EtcdCluster::start());
  ASSERT_TRUE(cluster);
  const std::vector<std::string> endpoints = cluster->endpoints();
  const std::string lb = "a1";
  const dpemu::Backends seed{{backendOf(lb), {}}};
  CommitLog commits(seed);
  dpemu::Emulator emu(dpemu::Options{.backends = seed, .onCommit = commits.observer()});
  ASSERT_TRUE(emu.start());
  Daemon daemon(endpoints, emu.url() + "/");

  int written = 0;
  std::vector<std::string> want;
  auto burst = [&](testsupport::EtcdClient& client, int count) {
    for (int i = 0; i < count; ++i) {
      ++written;
      ASSERT_TRUE(putOnce(client, specKey(lb), specOfWrite(written))) << "write " << written;
      want.push_back(expectedCommit(lb, written));
    }
  };
  std::string killed;
  const std::unique_ptr<testsupport::EtcdClient> anyMember = connect(endpoints);
  ASSERT_TRUE(anyMember);
  ASSERT_TRUE(daemon.awaitWatching(*anyMember)) << daemon.log();
  ASSERT_NO_FATAL_FAILURE(burst(*anyMember, 10));
  for (int round = 0; round < 3; ++round) {
    const std::optional<size_t> victim = specWatchMember(*cluster, *anyMember);
    ASSERT_TRUE(victim) << "no member sent the daemon an event";
    auto client = connect(allBut(endpoints, *victim));
    const size_t notesBefore = daemon.count(kSpecWatchInterrupted);
    ASSERT_NO_FATAL_FAILURE(burst(*client, 5));
    cluster->kill(*victim);
    ASSERT_TRUE(awaitLeader(*cluster));
    ASSERT_NO_FATAL_FAILURE(burst(*client, 5));
    // A stream that waits on a closed connection may only learn of it at
    // gRPC's 5-second backup poll.
    EXPECT_TRUE(awaitCount(daemon, kSpecWatchInterrupted, notesBefore + 1, 15s))
        << "the spec watch did not notice the loss of member " << *victim;
    killed += " " + std::to_string(*victim);
    ASSERT_TRUE(testsupport::succeeded(cluster->restart(*victim)));
    ASSERT_NO_FATAL_FAILURE(burst(*client, 5));
    ASSERT_TRUE(awaitStatus(*client, lb, written)) << daemon.log();
  }

  const std::string diff = firstDifference(want, commits.commits());
  EXPECT_EQ(diff, "") << "Data Plane commits differ from the writes";
  // A status put whose answer was lost with its member is read back and put
  // again unchanged; that repeats the record but not the application.
  const std::vector<std::string> history = putHistory(endpoints, statusKeyOf(lb));
  std::vector<std::string> distinct;
  for (const std::string& s : history) {
    if (distinct.empty() || distinct.back() != s) distinct.push_back(s);
  }
  EXPECT_EQ(firstDifference(statusesOfWrites(written), distinct), "") << "status records differ from the writes";
  EXPECT_TRUE(daemon.process().running()) << daemon.log();
  EXPECT_EQ(emu.openTransactions(), 0u);

  std::cout << "[ failover ] " << written << " specs written, " << commits.size() << " commits, " << history.size()
            << " status puts (" << history.size() - distinct.size() << " repeated), "
            << "members killed:" << killed << "\n";
}

int portOf(const std::string& endpoint) { return std::stoi(endpoint.substr(endpoint.rfind(':') + 1)); }

// While the daemon cannot reach etcd, specs are written and the history is
// compacted past the revision its watch would resume from. The watch cannot
// go on without a gap, so the daemon ends with the fatal "unreachable"
// record for its service manager to start it afresh.
TEST(EtcdCompaction, CompactionPastTheWatchWhileCutOffEndsTheDaemon) {
  auto etcd = testsupport::valueOrFail(testsupport::EtcdServer::start());
  ASSERT_TRUE(etcd);
  auto client = connect({etcd->endpoint()});
  ASSERT_TRUE(client);
  TcpRelay relay(portOf(etcd->endpoint()));
  const std::vector<std::string> viaRelay{"http://127.0.0.1:" + std::to_string(relay.port())};
  const std::string lb = "a1";
  const dpemu::Backends seed{{backendOf(lb), {}}};
  CommitLog commits(seed);
  dpemu::Emulator emu(dpemu::Options{.backends = seed, .onCommit = commits.observer()});
  ASSERT_TRUE(emu.start());

  {
    Daemon daemon(viaRelay, emu.url() + "/");
    ASSERT_TRUE(daemon.awaitWatching(*client)) << daemon.log();
    ASSERT_TRUE(client->put(specKey(lb), specOfWrite(1)));
    ASSERT_TRUE(awaitStatus(*client, lb, 1)) << daemon.log();

    relay.cut();
    ASSERT_TRUE(awaitCount(daemon, kSpecWatchInterrupted, 1, 20s)) << daemon.log();
    ASSERT_TRUE(client->put(specKey(lb), specOfWrite(2)));
    auto rev = client->put(specKey(lb), specOfWrite(3));
    ASSERT_TRUE(rev);
    ASSERT_TRUE(client->compact(*rev));
    relay.restore();

    const std::optional<int> status = daemon.process().wait(30s);
    ASSERT_TRUE(status) << "the daemon went on after the compaction\n" << daemon.log();
    EXPECT_EQ(*status, 1) << daemon.log();
    EXPECT_EQ(daemon.count(R"({"level":"fatal",)"), 1u) << daemon.log();
    EXPECT_EQ(daemon.count(R"("msg":"unreachable")"), 1u) << daemon.log();
  }
  EXPECT_EQ(commits.commits(), std::vector<std::string>{expectedCommit(lb, 1)});
  EXPECT_EQ(statusOf(*client, lb)->SpecVersion, 1);

  // Started again, it follows the store from its present revision on.
  Daemon restarted(viaRelay, emu.url() + "/");
  ASSERT_TRUE(restarted.awaitWatching(*client)) << restarted.log();
  ASSERT_TRUE(client->put(specKey(lb), specOfWrite(4)));
  ASSERT_TRUE(awaitStatus(*client, lb, 4)) << restarted.log();
  EXPECT_EQ(commits.commits(), (std::vector<std::string>{expectedCommit(lb, 1), expectedCommit(lb, 4)}));
  EXPECT_EQ(emu.openTransactions(), 0u);
}

}  // namespace
}  // namespace systest
