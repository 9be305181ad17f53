#include "be/sync_fixture.hpp"

#include <chrono>
#include <regex>

#include "support/gtest_result.hpp"

namespace betest {

using namespace std::chrono_literals;

dpemu::Server server(const std::string& json) { return *dpemu::parseServer(json); }

dpemu::Backends SyncTest::seed() const {
  return {
      {"web--a1--80", {server(R"({"name":"old","address":"10.0.0.9","port":80})")}},
      {"web--a1--443", {}},
      {"web--b1--80", {}},
  };
}

void SyncTest::SetUp() {
  etcdServer_ = testsupport::valueOrFail(testsupport::EtcdServer::start());
  ASSERT_TRUE(etcdServer_);
  auto client = testsupport::EtcdClient::connect(etcd::Config{.endpoints = {etcdServer_->endpoint()}});
  ASSERT_TRUE(client) << client.error().text();
  client_ = std::move(*client);
  kv_ = std::make_unique<ObservedKV>(*client_);

  emu_ = std::make_unique<dpemu::Emulator>(dpemu::Options{.backends = seed()});
  ASSERT_TRUE(emu_->start());
  auto dp = dataplane::NewClient(emu_->url() + "/");
  ASSERT_TRUE(dp) << dp.error().text();
  dp_.emplace(std::move(*dp));
  startWatcher();
}

void SyncTest::TearDown() {
  stopWatcher();
  if (emu_) {
    EXPECT_EQ(emu_->openTransactions(), 0u) << "a failure path left a transaction open";
  }
}

void SyncTest::startWatcher(std::string prefix) {
  watcher_ = std::make_unique<be::backendWatcher>(
      be::backendWatcher{.etcd = *kv_, .dp = *dp_, .log = capture_.logger(), .prefix = std::move(prefix)});
  thread_ = std::thread([this] {
    try {
      (void)watcher_->watch(ctx_);
    } catch (const testsupport::FatalExit&) {
    }
  });
  if (watcher_->prefix != kPrefix) return;
  // The watch starts at the current revision: wait until it sees writes.
  for (int i = 0; i < 100 && capture_.count("skipping event") == 0; ++i) {
    put(std::string(kPrefix) + "/ready", "");
    capture_.waitForCount("skipping event", 1, 100ms);
  }
  ASSERT_GT(capture_.count("skipping event"), 0u) << "the watch never delivered";
  capture_.clear();
}

void SyncTest::stopWatcher() {
  if (!thread_.joinable()) return;
  kv_->cancelWatches();
  thread_.join();
}

int64_t SyncTest::put(const std::string& key, const std::string& value) {
  auto rev = client_->put(key, value);
  EXPECT_TRUE(rev) << rev.error().text();
  return rev.value_or(0);
}

void SyncTest::del(const std::string& key) { EXPECT_TRUE(client_->del(key)); }

std::optional<std::string> SyncTest::value(const std::string& key) {
  auto got = client_->get(key);
  if (!got || got->empty()) return std::nullopt;
  return got->front().value;
}

int64_t SyncTest::putSpecAndWait(const std::string& key, const std::string& value) {
  const size_t before = capture_.count("status writeback ok");
  const int64_t rev = put(key, value);
  EXPECT_TRUE(capture_.waitForCount("status writeback ok", before + 1)) << "no status written for " << key;
  return rev;
}

std::string SyncTest::txid() const {
  for (const dpemu::Request& r : emu_->requests()) {
    static const std::regex txPath(R"(/v3/services/haproxy/transactions/([^/]+)/)");
    std::smatch m;
    if (std::regex_match(r.path, m, txPath)) return m[1];
  }
  return "";
}

std::vector<std::string> SyncTest::requests() const {
  const std::string id = txid();
  std::vector<std::string> out;
  for (const dpemu::Request& r : emu_->requests()) {
    std::string line = r.method + " " + r.path;
    if (!r.query.empty()) line += "?" + r.query;
    if (!r.body.empty()) line += " " + r.body;
    if (!id.empty()) line = std::regex_replace(line, std::regex(id), "TX");
    out.push_back(line);
  }
  return out;
}

}  // namespace betest
