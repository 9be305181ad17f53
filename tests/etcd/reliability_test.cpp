// The etcd client across failures: restarts, a lost cluster member,
// compaction, expired tokens, cancellation and two threads on one client.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <future>
#include <mutex>
#include <thread>

#include "helpers.hpp"
#include "support/etcd_client.hpp"
#include "support/etcd_server.hpp"
#include "support/gtest_result.hpp"
#include "support/process.hpp"

namespace {

using namespace etcdtest;
using testing::Contains;
using testing::ElementsAre;
using testing::ElementsAreArray;
using testing::HasSubstr;
using testsupport::EtcdCluster;
using testsupport::EtcdServer;

// Captures what the client sends to the log handler, for the life of the object.
class LogCapture {
 public:
  LogCapture() {
    etcd::setLogHandler([this](const etcd::LogRecord& r) {
      std::lock_guard lock(mutex_);
      lines_.push_back(std::string(r.severity) + ": " + std::string(r.message));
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

void mustPut(testsupport::EtcdClient& client, const std::string& key, const std::string& value) {
  auto revision = client.put(key, value);
  EXPECT_TRUE(revision) << "put " << key << ": " << revision.error().text();
}

TEST(EtcdRestartTest, WatchResumesWithoutLosingOrRepeatingEvents) {
  LogCapture log;
  auto server = testsupport::valueOrFail(EtcdServer::start());
  ASSERT_TRUE(server);
  auto client = connect({server->endpoint()});
  ASSERT_TRUE(client);
  auto stream = client->watch("/r/", true);
  mustPut(*client, "/r/a", "1");
  EXPECT_THAT(describeAll(collectEvents(*stream, 1)), ElementsAre("PUT /r/a=1 v1"));

  // Nobody reads while etcd is down: the writes after the restart happen
  // before the watch can have been opened again.
  server->kill();
  ASSERT_TRUE(testsupport::succeeded(server->restart()));
  mustPut(*client, "/r/b", "1");
  mustPut(*client, "/r/a", "2");
  ASSERT_TRUE(client->del("/r/b"));
  EXPECT_THAT(describeAll(collectEvents(*stream, 3)), ElementsAre("PUT /r/b=1 v1", "PUT /r/a=2 v2", "DELETE /r/b= v0"));

  // A reader blocked in next() while etcd goes down and comes back.
  std::promise<void> readerStarted;
  auto reading = std::async(std::launch::async, [&] {
    readerStarted.set_value();
    return collectEvents(*stream, 2);
  });
  readerStarted.get_future().wait();
  server->kill();
  ASSERT_TRUE(testsupport::succeeded(server->restart()));
  mustPut(*client, "/r/c", "1");
  mustPut(*client, "/r/c", "2");
  EXPECT_THAT(describeAll(reading.get()), ElementsAre("PUT /r/c=1 v1", "PUT /r/c=2 v2"));

  mustPut(*client, "/r/d", "1");
  EXPECT_THAT(describeAll(collectEvents(*stream, 1)), ElementsAre("PUT /r/d=1 v1"));
  EXPECT_THAT(log.lines(), Contains(HasSubstr("warn: etcd watch of \"/r/\" interrupted, resuming at revision")));
}

TEST(EtcdClusterTest, WatchAndWritesFailOverWhenTheirMemberDies) {
  auto cluster = testsupport::valueOrFail(EtcdCluster::start());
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

TEST(EtcdClusterTest, WatchOnAMemberWithoutLeaderEndsAndResumes) {
  LogCapture log;
  auto cluster = testsupport::valueOrFail(EtcdCluster::start());
  ASSERT_TRUE(cluster);
  auto client = connect({cluster->endpoint(0)}, "", "", 1000ms);
  ASSERT_TRUE(client);
  auto stream = client->watch("/q", false);
  mustPut(*client, "/q", "1");
  EXPECT_THAT(describeAll(collectEvents(*stream, 1)), ElementsAre("PUT /q=1 v1"));

  // The only member the client knows is left alone without a quorum.
  cluster->kill(1);
  cluster->kill(2);
  auto reading = std::async(std::launch::async, [&] { return collectEvents(*stream, 1, 20s); });
  auto brokenOff = [&] {
    for (const auto& line : log.lines()) {
      if (line.find("etcdserver: no leader") != std::string::npos) return true;
    }
    return false;
  };
  for (int i = 0; i < 100 && !brokenOff(); ++i) std::this_thread::sleep_for(100ms);
  EXPECT_TRUE(brokenOff()) << "the watch asks for a leader, so a member without one ends it";

  ASSERT_TRUE(testsupport::succeeded(cluster->restart(1)));
  mustPut(*client, "/q", "2");
  EXPECT_THAT(describeAll(reading.get()), ElementsAre("PUT /q=2 v2"));
}

TEST(EtcdClusterTest, WatchLeavesAMemberThatStopsAnswering) {
  auto cluster = testsupport::valueOrFail(EtcdCluster::start());
  ASSERT_TRUE(cluster);
  auto client = connect(cluster->endpoints(), "", "", 1000ms);
  ASSERT_TRUE(client);
  auto stream = client->watch("/z", false);
  mustPut(*client, "/z", "1");
  EXPECT_THAT(describeAll(collectEvents(*stream, 1)), ElementsAre("PUT /z=1 v1"));

  // Member 0, where the client starts, keeps its connections but answers
  // nothing: only keepalive notices.
  cluster->member(0).freeze();
  auto writer = connect({cluster->endpoint(1), cluster->endpoint(2)}, "", "", 1000ms);
  ASSERT_TRUE(writer);
  mustPut(*writer, "/z", "2");
  EXPECT_THAT(describeAll(collectEvents(*stream, 1, 30s)), ElementsAre("PUT /z=2 v2"));
  cluster->member(0).thaw();
}

TEST(EtcdCompactionTest, ResumingFromACompactedRevisionEndsTheStream) {
  auto server = testsupport::valueOrFail(EtcdServer::start());
  ASSERT_TRUE(server);
  auto client = connect({server->endpoint()});
  ASSERT_TRUE(client);
  auto stream = client->watch("/c", false);
  mustPut(*client, "/c", "1");
  ASSERT_EQ(collectEvents(*stream, 1).size(), 1u);

  // The watch's next revision is compacted away while it is disconnected.
  server->kill();
  ASSERT_TRUE(testsupport::succeeded(server->restart()));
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

TEST(EtcdTokenTest, ExpiredTokensAreRenewedForRequestsAndWatches) {
  // The expiry of a token is the event waited for: etcd 3.4 logs it at info
  // level, 3.5 at debug level.
  auto server = testsupport::valueOrFail(EtcdServer::start({"--auth-token-ttl=1", "--log-level=debug"}));
  ASSERT_TRUE(server);
  ASSERT_TRUE(testsupport::succeeded(server->enableAuth("lb", "secret")));
  auto client = connect({server->endpoint()}, "lb", "secret");
  auto writer = connect({server->endpoint()}, "lb", "secret");
  ASSERT_TRUE(client && writer);

  // Simple tokens expire after a second without use. A watch created with an
  // expired token is refused inside a response; a request, with an error.
  ASSERT_TRUE(server->waitForLog(R"("msg":"deleted a simple token","user-name":"lb")", 2, 10s))
      << "the tokens of both clients expire";
  auto stream = client->watch("/t", false);
  mustPut(*writer, "/t", "1");
  EXPECT_THAT(describeAll(collectEvents(*stream, 1)), ElementsAre("PUT /t=1 v1"));

  // A watch resumed after a restart, once its token has expired, renews it
  // and still delivers what was written in between. The restarted server
  // replays the authentications from its log, so the clients' tokens live
  // again for a second. A token issued after the restart expires after
  // them: once it has, so have theirs.
  server->kill();
  ASSERT_TRUE(testsupport::succeeded(server->restart()));
  const auto probe =
      testsupport::run({"/usr/bin/etcdctl", "--endpoints=" + server->endpoint(), "--user=root:secret", "get", "/probe"},
                       {"ETCDCTL_API=3"});
  ASSERT_EQ(probe.status, 0) << probe.err;
  ASSERT_TRUE(server->waitForLog(R"("msg":"deleted a simple token","user-name":"root")", 1, 10s));
  mustPut(*writer, "/t", "2");
  EXPECT_THAT(describeAll(collectEvents(*stream, 1)), ElementsAre("PUT /t=2 v2"));
}

TEST(EtcdCancelTest, CancelUnblocksAWaitingNext) {
  auto server = testsupport::valueOrFail(EtcdServer::start());
  ASSERT_TRUE(server);
  auto client = connect({server->endpoint()});
  ASSERT_TRUE(client);
  auto connected = client->watch("/k", false);
  auto disconnected = client->watch("/k", false);
  // One reader waits for a response, the other for etcd to come back.
  std::promise<void> dataReader;
  auto waitingForData = std::async(std::launch::async, [&] {
    dataReader.set_value();
    return connected->next();
  });
  dataReader.get_future().wait();
  connected->cancel();
  ASSERT_EQ(waitingForData.wait_for(2s), std::future_status::ready);
  EXPECT_FALSE(waitingForData.get());
  EXPECT_FALSE(connected->next());

  server->kill();
  std::promise<void> serverReader;
  auto waitingForServer = std::async(std::launch::async, [&] {
    serverReader.set_value();
    return disconnected->next();
  });
  serverReader.get_future().wait();
  disconnected->cancel();
  ASSERT_EQ(waitingForServer.wait_for(2s), std::future_status::ready);
  EXPECT_FALSE(waitingForServer.get());
}

TEST(EtcdThreadsTest, TwoThreadsUseOneClientAtOnce) {
  auto server = testsupport::valueOrFail(EtcdServer::start());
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
