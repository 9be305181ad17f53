// A minute of a daemon whose every connection to etcd is closed soon after it
// opens, as by a middlebox or an overloaded member: each one counts as a
// failed attempt, so the attempts back off instead of coming several times a
// second, and the log holds a few interruption notes instead of two per
// connection. Once connections last again, the watch has lost nothing.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <iostream>
#include <sstream>
#include <thread>

#include "support/etcd_server.hpp"
#include "support/gtest_result.hpp"
#include "system/harness.hpp"
#include "system/tcp_relay.hpp"

namespace systest {
namespace {

using namespace std::chrono_literals;
using ::testing::Le;

size_t recordsAtWarnOrAbove(const std::string& log) {
  size_t n = 0;
  std::istringstream in(log);
  for (std::string line; std::getline(in, line);) n += atWarnOrAbove(line) ? 1 : 0;
  return n;
}

TEST(EtcdFlapping, AMinuteOfConnectionsClosedSoonAfterOpeningBacksOffAndLosesNothing) {
  auto etcd = testsupport::valueOrFail(testsupport::EtcdServer::start());
  ASSERT_TRUE(etcd);
  auto client = connect({etcd->endpoint()});
  ASSERT_TRUE(client);
  const int etcdPort = std::stoi(etcd->endpoint().substr(etcd->endpoint().rfind(':') + 1));
  TcpRelay relay(etcdPort);
  relay.closeAfter(300ms);
  Daemon daemon({"http://127.0.0.1:" + std::to_string(relay.port())}, "http://127.0.0.1:1/");

  // The one minute observed; a key put halfway must reach the daemon later.
  const auto start = std::chrono::steady_clock::now();
  bool putHalfway = false;
  while (std::chrono::steady_clock::now() < start + 60s) {
    if (!putHalfway && std::chrono::steady_clock::now() >= start + 30s) {
      ASSERT_TRUE(client->put(std::string(kRoot) + "/during", ""));
      putHalfway = true;
    }
    std::this_thread::sleep_for(500ms);
  }
  const size_t attempts = relay.accepted();
  const size_t loud = recordsAtWarnOrAbove(daemon.log());
  std::cout << attempts << " connections, " << loud << " records at warn or above in a minute\n";
  EXPECT_TRUE(daemon.process().running());
  EXPECT_THAT(attempts, Le(15u)) << daemon.log();
  EXPECT_THAT(loud, Le(12u)) << daemon.log();

  relay.restore();
  ASSERT_TRUE(client->put(std::string(kRoot) + "/after", ""));
  EXPECT_TRUE(daemon.process().waitForStderr(std::string(kRoot) + "/after", 120s)) << daemon.log();
  EXPECT_EQ(daemon.count(std::string(kRoot) + "/during"), 1u) << daemon.log();
}

}  // namespace
}  // namespace systest
