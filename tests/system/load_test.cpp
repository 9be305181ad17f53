// The daemon under load: bursts of spec writes over many keys, every one of
// them applied once and in order, with the daemon's memory staying flat and,
// where LeakSanitizer is built in, nothing leaked.

#include <gtest/gtest.h>

#include <algorithm>
#include <iostream>
#include <map>
#include <random>
#include <thread>

#include "support/etcd_server.hpp"
#include "support/gtest_result.hpp"
#include "system/harness.hpp"

namespace systest {
namespace {

using namespace std::chrono_literals;

constexpr int kKeys = 50;
constexpr int kBurst = 1000;
constexpr int kWrites = 10000;
// Writes are sent in batches and each batch is let through before the next,
// so that a backlog of undelivered events does not count as growth.
constexpr int kBatch = 1000;
// Growth of the daemon's memory (Daemon::memoryKiB: the resident set, or the
// live heap under a sanitizer) between warm-up and the end taken as flat.
constexpr long kFlatKiB = 2048;
constexpr long kFlatPercent = 10;

// Waits until n commits are in; gives up only when none has come for a while.
bool awaitCommits(const CommitLog& commits, size_t n) {
  size_t seen = commits.size();
  auto lastProgress = std::chrono::steady_clock::now();
  while (seen < n) {
    std::this_thread::sleep_for(20ms);
    const size_t now = commits.size();
    if (now != seen) {
      seen = now;
      lastProgress = std::chrono::steady_clock::now();
    } else if (std::chrono::steady_clock::now() - lastProgress > 30s) {
      return false;
    }
  }
  return true;
}

TEST(Load, BurstsOverFiftyKeysApplyInOrderWithFlatMemory) {
  auto etcd = testsupport::valueOrFail(testsupport::EtcdServer::start());
  ASSERT_TRUE(etcd);
  auto client = connect({etcd->endpoint()});
  ASSERT_TRUE(client);
  std::vector<std::string> names;
  dpemu::Backends seed;
  for (int k = 0; k < kKeys; ++k) {
    names.push_back("lb" + std::to_string(k));
    seed[backendOf(names.back())] = {};
  }
  CommitLog commits(seed);
  dpemu::Emulator emu(dpemu::Options{.backends = seed, .onCommit = commits.observer()});
  ASSERT_TRUE(emu.start());
  Daemon daemon({etcd->endpoint()}, emu.url() + "/", /*env=*/{}, /*measuredMemory=*/true);
  ASSERT_TRUE(daemon.awaitWatching(*client)) << daemon.log();

  std::minstd_rand pick(42);  // uneven, repeatable spread over the keys
  std::map<std::string, int64_t> versions;
  std::vector<std::string> want;
  auto writeBatch = [&](int count) {
    for (int i = 0; i < count; ++i) {
      const int n = static_cast<int>(want.size()) + 1;
      const std::string& name = names[pick() % kKeys];
      ASSERT_TRUE(client->put(specKey(name), specOfWrite(n))) << "write " << n;
      ++versions[name];
      want.push_back(expectedCommit(name, n));
    }
  };
  auto expectAllApplied = [&] {
    ASSERT_TRUE(awaitCommits(commits, want.size())) << commits.size() << " of " << want.size() << " committed";
    for (const auto& [name, version] : versions) {
      ASSERT_TRUE(awaitStatus(*client, name, version)) << name << " has no status of version " << version;
      const std::optional<be::lbStatus> status = statusOf(*client, name);
      EXPECT_EQ(status->Active, 1) << name;
      EXPECT_EQ(status->Failure, 0) << name;
    }
    EXPECT_EQ(firstDifference(want, commits.commits()), "") << "commits differ from the writes";
    EXPECT_EQ(emu.openTransactions(), 0u);
    emu.clearRequests();
  };

  const auto started = std::chrono::steady_clock::now();
  ASSERT_NO_FATAL_FAILURE(writeBatch(kBurst));
  const size_t committedDuringBurst = commits.size();
  ASSERT_NO_FATAL_FAILURE(expectAllApplied());
  const long warmKiB = daemon.memoryKiB();
  const size_t warmEvents = want.size();

  while (want.size() < kWrites) {
    ASSERT_NO_FATAL_FAILURE(writeBatch(kBatch));
    ASSERT_NO_FATAL_FAILURE(expectAllApplied());
  }
  const long endKiB = daemon.memoryKiB();
  ASSERT_TRUE(daemon.process().running()) << daemon.log();

  const long growth = endKiB - warmKiB;
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - started);
  std::cout << "[ load ] " << want.size() << " spec writes over " << versions.size() << " keys, " << commits.size()
            << " commits, in " << seconds.count() << " s (" << committedDuringBurst << " of the first " << kBurst
            << " committed when the last was written); " << Daemon::memoryMeasure() << " " << warmKiB << " KiB after "
            << warmEvents << " writes, " << endKiB << " KiB after " << want.size() << ", growth " << growth << " KiB\n";
  ASSERT_GT(warmKiB, 0);
  EXPECT_TRUE(growth < kFlatKiB || growth * 100 < warmKiB * kFlatPercent)
      << Daemon::memoryMeasure() << " grew from " << warmKiB << " KiB to " << endKiB << " KiB";
  if (const std::optional<bool> leaked = daemon.leaksFound()) {
    const std::string log = daemon.log();
    EXPECT_FALSE(*leaked) << log.substr(std::min(log.rfind("ERROR: LeakSanitizer"), log.size()));
  }
}

}  // namespace
}  // namespace systest
