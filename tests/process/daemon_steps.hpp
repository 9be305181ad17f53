#pragma once
// Steps that tests of the daemon process share.

#include <gtest/gtest.h>

#include <chrono>

#include "support/etcd_client.hpp"
#include "support/process.hpp"

namespace processtest {

using namespace std::chrono_literals;

// The watch starts at the current revision: wait until the daemon sees writes.
inline ::testing::AssertionResult waitUntilWatching(testsupport::EtcdClient& client, testsupport::Process& daemon) {
  for (int i = 0; i < 100; ++i) {
    if (!client.put("/t/config/ready", "")) return ::testing::AssertionFailure() << "put failed";
    if (daemon.waitForStderr("skipping event", 100ms)) return ::testing::AssertionSuccess();
  }
  return ::testing::AssertionFailure() << daemon.stderrText();
}

// A one-server spec for web/a1, port 80, applied and recorded as a success.
inline ::testing::AssertionResult specIsApplied(testsupport::EtcdClient& client, testsupport::Process& daemon) {
  if (!client.put("/t/config/web/a1/spec", R"({"80":{"endpoints":{"s1":{"address":"127.0.0.1","port":8081}}}})")) {
    return ::testing::AssertionFailure() << "put failed";
  }
  if (!daemon.waitForStderr("status writeback ok", 20s)) return ::testing::AssertionFailure() << daemon.stderrText();
  auto status = client.get("/t/config/web/a1/status");
  if (!status || status->size() != 1) return ::testing::AssertionFailure() << "no status record";
  const std::string want = R"({"specVersion":1,"active":1,"failure":0,"addresses":null})";
  if (status->front().value != want) return ::testing::AssertionFailure() << "status " << status->front().value;
  return ::testing::AssertionSuccess();
}

}  // namespace processtest
