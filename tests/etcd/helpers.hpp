#pragma once
// Helpers for tests of the etcd client against a real etcd.

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "support/etcd_client.hpp"

namespace etcdtest {

using namespace std::chrono_literals;

inline std::unique_ptr<testsupport::EtcdClient> connect(std::vector<std::string> endpoints, std::string user = "",
                                                        std::string password = "",
                                                        std::chrono::milliseconds requestTimeout = 5000ms) {
  etcd::Config config;
  config.endpoints = std::move(endpoints);
  config.user = std::move(user);
  config.password = std::move(password);
  config.requestTimeout = requestTimeout;
  auto client = testsupport::EtcdClient::connect(config);
  if (!client) {
    ADD_FAILURE() << "connect: " << client.error().text();
    return nullptr;
  }
  return std::move(*client);
}

// next(), but a stream that stays silent fails the test instead of hanging it.
inline std::optional<etcd::WatchResponse> nextWithin(etcd::WatchStream& stream, std::chrono::milliseconds limit = 10s) {
  auto response = std::async(std::launch::async, [&] { return stream.next(); });
  if (response.wait_for(limit) == std::future_status::timeout) {
    ADD_FAILURE() << "no watch response within " << limit.count() << " ms";
    stream.cancel();
  }
  return response.get();
}

// A compact picture of an event for comparisons: "PUT key=value v2".
inline std::string describe(const etcd::Event& e) {
  return std::string(etcd::name(e.type)) + " " + e.kv.key + "=" + e.kv.value + " v" + std::to_string(e.kv.version);
}

// Reads responses until `count` events have arrived (or the stream ends or stalls).
inline std::vector<etcd::Event> collectEvents(etcd::WatchStream& stream, size_t count,
                                              std::chrono::milliseconds limit = 10s) {
  std::vector<etcd::Event> events;
  while (events.size() < count) {
    auto response = nextWithin(stream, limit);
    if (!response) break;
    events.insert(events.end(), response->events.begin(), response->events.end());
  }
  return events;
}

inline std::vector<std::string> describeAll(const std::vector<etcd::Event>& events) {
  std::vector<std::string> out;
  for (const auto& e : events) out.push_back(describe(e));
  return out;
}

}  // namespace etcdtest
