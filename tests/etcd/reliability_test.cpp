// The etcd client across failures: restarts, a lost cluster member,
// compaction, expired tokens, cancellation and two threads on one client.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <mutex>
#include <thread>

#include "etcd/client.hpp"
#include "helpers.hpp"
#include "support/etcd_server.hpp"

namespace {

using namespace etcdtest;
using testing::ElementsAre;
using testing::ElementsAreArray;
using testing::Contains;
using testing::HasSubstr;
using testsupport::EtcdCluster;
using testsupport::EtcdServer;

// Captures what the client sends to the log handler, for the life of the object.
class LogCapture {
 public:
  LogCapture() {
    etcd::setLogHandler([this](std::string_view severity, std::string_view message) {
      std::lock_guard lock(mutex_);
      lines_.push_back(std::string(severity) + ": " + std::string(message));
    });
  }
  ~LogCapture() { etcd::setLogHandler(nullptr); }
  std::vector<std::string> lines() {
    std::lock_guard lock(mutex_);
    return lines_;
  }

 private:
  std::mutex mutex_;
  std::vector<std::string> lines_;
};

void mustPut(etcd::Client& client, const std::string& key, const std::string& value) {
  auto revision = client.put(key, value);
  EXPECT_TRUE(revision) << "put " << key << ": " << revision.error().text();
}

TEST(EtcdRestartTest, WatchResumesWithoutLosingOrRepeatingEvents) {
  LogCapture log;
  auto server = EtcdServer::start();
  ASSERT_TRUE(server);
  auto client = connect({server->endpoint()});
  ASSERT_TRUE(client);
  auto stream = client->watch("/r/", true);
  mustPut(*client, "/r/a", "1");
  EXPECT_THAT(describeAll(collectEvents(*stream, 1)), ElementsAre("PUT /r/a=1 v1"));

  // Nobody reads while etcd is down: the writes after the restart happen
  // before the watch can have been opened again.
  server->kill();
  ASSERT_TRUE(server->restart());
  mustPut(*client, "/r/b", "1");
  mustPut(*client, "/r/a", "2");
  client->del("/r/b");
  EXPECT_THAT(describeAll(collectEvents(*stream, 3)), ElementsAre("PUT /r/b=1 v1", "PUT /r/a=2 v2", "DELETE /r/b= v0"));

  // A reader blocked in next() while etcd goes down and comes back.
  auto reading = std::async(std::launch::async, [&] { return collectEvents(*stream, 2); });
  std::this_thread::sleep_for(100ms);
  server->kill();
  ASSERT_TRUE(server->restart());
  mustPut(*client, "/r/c", "1");
  mustPut(*client, "/r/c", "2");
  EXPECT_THAT(describeAll(reading.get()), ElementsAre("PUT /r/c=1 v1", "PUT /r/c=2 v2"));

  mustPut(*client, "/r/d", "1");
  EXPECT_THAT(describeAll(collectEvents(*stream, 1)), ElementsAre("PUT /r/d=1 v1"));
  EXPECT_THAT(log.lines(), Contains(HasSubstr("warn: etcd watch of \"/r/\" interrupted, resuming at revision")));
}

TEST(EtcdClusterTest, WatchAndWritesFailOverWhenTheirMemberDies) {
  auto cluster = EtcdCluster::start();
  ASSERT_TRUE(cluster);
  size_t leader = cluster->leader();
  ASSERT_LT(leader, cluster->size());
  // The client starts on the first endpoint: make that the leader, so that
  // its death also costs an election while writes go on.
  std::vector<std::string> endpoints{cluster->endpoint(leader)};
  for (size_t i = 0; i < cluster->size(); ++i) {
    if (i != leader) endpoints.push_back(cluster->endpoint(i));
  }
  auto client = connect(endpoints, "", "", 1000ms);
  ASSERT_TRUE(client);
  auto stream = client->watch("/f/", true);
  constexpr int kWrites = 20;
  auto reading = std::async(std::launch::async, [&] { return collectEvents(*stream, kWrites, 20s); });

  std::vector<std::string> expected;
  for (int i = 0; i < kWrites; ++i) {
    if (i == kWrites / 2) cluster->kill(leader);
    std::string key = "/f/" + std::to_string(100 + i);
    mustPut(*client, key, "x");
    expected.push_back("PUT " + key + "=x v1");
  }
  EXPECT_THAT(describeAll(reading.get()), ElementsAreArray(expected));
  mustPut(*client, "/f/last", "x");
  EXPECT_THAT(describeAll(collectEvents(*stream, 1)), ElementsAre("PUT /f/last=x v1"));

  // A new client whose first endpoint is dead goes on to the others.
  auto late = connect(endpoints, "", "", 1000ms);
  ASSERT_TRUE(late);
  auto got = late->get("/f/last");
  ASSERT_TRUE(got) << got.error().text();
  EXPECT_EQ(got->size(), 1u);
}

TEST(EtcdCompactionTest, ResumingFromACompactedRevisionEndsTheStream) {
  auto server = EtcdServer::start();
  ASSERT_TRUE(server);
  auto client = connect({server->endpoint()});
  ASSERT_TRUE(client);
  auto stream = client->watch("/c", false);
  mustPut(*client, "/c", "1");
  ASSERT_EQ(collectEvents(*stream, 1).size(), 1u);

  // The watch's next revision is compacted away while it is disconnected.
  server->kill();
  ASSERT_TRUE(server->restart());
  mustPut(*client, "/c", "2");
  int64_t last = client->put("/c", "3").value_or(0);
  auto compacted = client->compact(last);
  ASSERT_TRUE(compacted) << compacted.error().text();

  auto response = nextWithin(*stream);
  ASSERT_TRUE(response);
  EXPECT_TRUE(response->canceled);
  EXPECT_EQ(response->compactRevision, last);
  EXPECT_TRUE(response->events.empty());
  EXPECT_FALSE(nextWithin(*stream)) << "the stream ends after the cancellation";
}

TEST(EtcdTokenTest, ExpiredAndForgottenTokensAreRenewed) {
  auto server = EtcdServer::start({"--auth-token-ttl=1"});
  ASSERT_TRUE(server);
  ASSERT_TRUE(server->enableAuth("lb", "secret"));
  auto client = connect({server->endpoint()}, "lb", "secret");
  ASSERT_TRUE(client);
  mustPut(*client, "/t", "0");

  // Simple tokens expire after a second without use.
  std::this_thread::sleep_for(2500ms);
  auto got = client->get("/t");
  ASSERT_TRUE(got) << got.error().text();
  EXPECT_EQ(got->size(), 1u);

  // A watch created with an expired token is refused inside a response.
  std::this_thread::sleep_for(2500ms);
  auto stream = client->watch("/t", false);
  mustPut(*client, "/t", "1");
  EXPECT_THAT(describeAll(collectEvents(*stream, 1)), ElementsAre("PUT /t=1 v2"));

  // A restart forgets every token; the watch is resumed with a new one.
  auto reading = std::async(std::launch::async, [&] { return collectEvents(*stream, 1); });
  server->kill();
  ASSERT_TRUE(server->restart());
  std::this_thread::sleep_for(300ms);
  mustPut(*client, "/t", "2");
  EXPECT_THAT(describeAll(reading.get()), ElementsAre("PUT /t=2 v3"));
}

TEST(EtcdCancelTest, CancelUnblocksAWaitingNext) {
  auto server = EtcdServer::start();
  ASSERT_TRUE(server);
  auto client = connect({server->endpoint()});
  ASSERT_TRUE(client);
  auto connected = client->watch("/k", false);
  auto disconnected = client->watch("/k", false);
  // One reader waits for a response, the other for etcd to come back.
  auto waitingForData = std::async(std::launch::async, [&] { return connected->next(); });
  std::this_thread::sleep_for(200ms);
  connected->cancel();
  ASSERT_EQ(waitingForData.wait_for(2s), std::future_status::ready);
  EXPECT_FALSE(waitingForData.get());
  EXPECT_FALSE(connected->next());

  server->kill();
  auto waitingForServer = std::async(std::launch::async, [&] { return disconnected->next(); });
  std::this_thread::sleep_for(500ms);
  disconnected->cancel();
  ASSERT_EQ(waitingForServer.wait_for(2s), std::future_status::ready);
  EXPECT_FALSE(waitingForServer.get());
}

TEST(EtcdThreadsTest, TwoThreadsUseOneClientAtOnce) {
  auto server = EtcdServer::start();
  ASSERT_TRUE(server);
  auto client = connect({server->endpoint()});
  ASSERT_TRUE(client);
  constexpr int kRounds = 30;

  // As the spec loop does: prefix watch, then read and compare-and-put.
  std::thread specs([&] {
    auto stream = client->watch("/lb/", true);
    for (int i = 0; i < kRounds; ++i) {
      auto got = client->get("/lb/status");
      ASSERT_TRUE(got) << got.error().text();
      int64_t version = got->empty() ? 0 : got->front().version;
      auto held = client->putIfVersion("/lb/status", version, std::to_string(i));
      ASSERT_TRUE(held && *held);
      std::string expected = "PUT /lb/status=" + std::to_string(i) + " v" + std::to_string(i + 1);
      ASSERT_THAT(describeAll(collectEvents(*stream, 1)), ElementsAre(expected));
    }
  });
  // As the blocklist loop does: a watch on one key.
  std::thread blocklist([&] {
    auto stream = client->watch("/acl", false);
    for (int i = 0; i < kRounds; ++i) {
      mustPut(*client, "/acl", std::to_string(i));
      std::string expected = "PUT /acl=" + std::to_string(i) + " v" + std::to_string(i + 1);
      ASSERT_THAT(describeAll(collectEvents(*stream, 1)), ElementsAre(expected));
    }
  });
  specs.join();
  blocklist.join();
}

}  // namespace
