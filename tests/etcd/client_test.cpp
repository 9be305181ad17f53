// The etcd client's reads, writes, watches and authentication against a real etcd.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <limits>

#include "etcd/client.hpp"
#include "helpers.hpp"
#include "support/etcd_client.hpp"
#include "support/etcd_server.hpp"
#include "support/fake_proxy.hpp"
#include "support/gtest_result.hpp"

namespace {

using namespace etcdtest;
using testing::ElementsAre;
using testing::HasSubstr;
using testsupport::EtcdServer;

class EtcdClientTest : public testing::Test {
 protected:
  void SetUp() override {
    // Each test gets a fresh etcd server, so revisions and versions start over.
    server = testsupport::valueOrFail(EtcdServer::start());
    ASSERT_TRUE(server);
    client = connect({server->endpoint()});
    ASSERT_TRUE(client);
  }

  int64_t put(const std::string& key, const std::string& value) {
    auto revision = client->put(key, value);
    EXPECT_TRUE(revision) << revision.error().text();
    // Records a failure and gives revision 0 when the put fails.
    return revision.value_or(0);
  }

  std::unique_ptr<EtcdServer> server;
  std::unique_ptr<testsupport::EtcdClient> client;
};

TEST_F(EtcdClientTest, PrefixWatchSeesPutsAndDeletesUnderThePrefixOnly) {
  // The watch starts at the current revision, so this write is not replayed.
  int64_t before = put("/p/a", "old");  // written before the watch: not delivered
  auto stream = client->watch("/p/", true);
  int64_t first = put("/p/a", "1");
  put("/q/a", "outside");
  // "/p" and "/p0" share the characters but not the "/p/" prefix, so the watch skips them.
  put("/p", "outside");
  put("/p0", "outside");
  int64_t second = put("/p/b/c", "2");
  int64_t deleted = client->del("/p/a").value_or(0);

  auto events = collectEvents(*stream, 3);
  // The last number is the key's version: /p/a was written twice, and a delete reports version 0.
  EXPECT_THAT(describeAll(events), ElementsAre("PUT /p/a=1 v2", "PUT /p/b/c=2 v1", "DELETE /p/a= v0"));
  ASSERT_EQ(events.size(), 3u);
  // The create revision comes from the write made before the watch.
  EXPECT_EQ(events[0].kv.createRevision, before);
  EXPECT_EQ(events[0].kv.modRevision, first);
  EXPECT_EQ(events[1].kv.createRevision, second);
  EXPECT_EQ(events[1].kv.modRevision, second);
  EXPECT_EQ(events[2].kv.modRevision, deleted);

  // The next event shows that nothing outside the prefix was queued in between.
  put("/p/z", "last");
  EXPECT_THAT(describeAll(collectEvents(*stream, 1)), ElementsAre("PUT /p/z=last v1"));
}

TEST_F(EtcdClientTest, WatchResponseCarriesTheHeaderRevision) {
  auto stream = client->watch("/k", false);
  int64_t revision = put("/k", "v");
  auto response = nextWithin(*stream);
  ASSERT_TRUE(response);
  // The header revision equals the revision of the put that caused the event.
  EXPECT_EQ(response->revision, revision);
  EXPECT_FALSE(response->canceled);
}

TEST_F(EtcdClientTest, SingleKeyWatchSeesThatKeyOnly) {
  auto stream = client->watch("/k", false);
  // Neither a longer key nor a shorter one sharing its start reaches a single-key watch.
  put("/k2", "other");
  put("/", "other");
  put("/k", "a");
  ASSERT_TRUE(client->del("/k"));
  put("/k", "b");
  // The delete resets the version, so the put after it is version 1 again.
  EXPECT_THAT(describeAll(collectEvents(*stream, 3)), ElementsAre("PUT /k=a v1", "DELETE /k= v0", "PUT /k=b v1"));
}

TEST_F(EtcdClientTest, GetGivesNothingForAMissingKeyAndTheKeyValueForAPresentOne) {
  auto missing = client->get("/k");
  ASSERT_TRUE(missing) << missing.error().text();
  // A missing key is an empty result, not an error.
  EXPECT_TRUE(missing->empty());

  int64_t created = put("/k", "one");
  int64_t modified = put("/k", "two");
  // A key under /k is not part of a single-key get.
  put("/k/child", "not this key");
  auto found = client->get("/k");
  ASSERT_TRUE(found) << found.error().text();
  ASSERT_EQ(found->size(), 1u);
  EXPECT_EQ((*found)[0].key, "/k");
  EXPECT_EQ((*found)[0].value, "two");
  EXPECT_EQ((*found)[0].version, 2);
  EXPECT_EQ((*found)[0].createRevision, created);
  EXPECT_EQ((*found)[0].modRevision, modified);
}

TEST_F(EtcdClientTest, PutIfVersionHoldsOnlyForTheCurrentVersion) {
  struct Step {
    int64_t version;
    std::string value;
    bool held;
    std::string stored;  // the value afterwards
  };
  const Step steps[] = {
      {0, "created", true, "created"},  // version 0 holds while the key is absent
      {0, "again", false, "created"},   // ...and no longer once it exists
      {2, "ahead", false, "created"},  {1, "second", true, "second"}, {1, "stale", false, "second"},
  };
  for (const Step& step : steps) {
    auto held = client->putIfVersion("/s", step.version, step.value);
    ASSERT_TRUE(held) << held.error().text();
    EXPECT_EQ(*held, step.held) << "version " << step.version << " value " << step.value;
    auto stored = client->get("/s");
    ASSERT_TRUE(stored && stored->size() == 1);
    EXPECT_EQ((*stored)[0].value, step.stored);
  }
  ASSERT_TRUE(client->del("/s"));
  // The delete resets the version to 0, so a version-0 put succeeds again.
  auto recreated = client->putIfVersion("/s", 0, "new");
  ASSERT_TRUE(recreated);
  EXPECT_TRUE(*recreated) << "version 0 holds again after a delete";
}

// The keys written since a revision come at their latest values, in the order
// of those writes, also once the history is compacted past that revision; a
// watch from the revision after the answer's goes on without a gap.
TEST_F(EtcdClientTest, ChangedSinceGivesTheLatestWritesInOrderAndAWatchGoesOnFromItsRevision) {
  // Starting from since + 1 leaves out this first write and includes each later one.
  const int64_t since = put("/p/c", "old");
  put("/p/c", "1");
  put("/p/a", "2");
  put("/q/x", "outside");
  put("/p/c", "3");
  put("/p/b", "4");
  auto real = etcd::Client::connect(etcd::Config{.endpoints = {server->endpoint()}});
  ASSERT_TRUE(real) << real.error().text();
  const auto latest = [](const etcd::ChangedKeys& changed) {
    std::vector<std::string> out;
    for (const etcd::KeyValue& kv : changed.kvs) out.push_back(describe(etcd::Event{etcd::EventType::Put, kv}));
    return out;
  };
  for (const bool compacted : {false, true}) {
    SCOPED_TRACE(compacted ? "compacted" : "not compacted");
    // The empty put on a key outside the prefix only raises the store's revision to a known value.
    const int64_t now = put("/q/y", "");
    if (compacted) {
      // Compacting at now drops the history that changedSince would otherwise read.
      ASSERT_TRUE(client->compact(now));
    }
    const auto changed = (*real)->changedSince("/p/", true, since + 1, {});
    ASSERT_TRUE(changed) << changed.error().text();
    // /p/c was last written after /p/a, so it follows /p/a, and v3 counts its three writes.
    EXPECT_THAT(latest(*changed), ElementsAre("PUT /p/a=2 v1", "PUT /p/c=3 v3", "PUT /p/b=4 v1"));
    EXPECT_EQ(changed->revision, now);
  }
  const auto one = (*real)->changedSince("/p/c", false, since + 1, {});
  ASSERT_TRUE(one);
  EXPECT_THAT(latest(*one), ElementsAre("PUT /p/c=3 v3"));
  // A start revision beyond any write gives no keys but still a current revision.
  const auto none = (*real)->changedSince("/p/", true, std::numeric_limits<int64_t>::max(), {});
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->kvs.empty());

  put("/p/d", "5");  // after the answer, before the watch
  // Starting at that revision plus one picks up /p/d, which was written after the answer and
  // before the watch.
  auto stream = (*real)->watch("/p/", true, etcd::WatchOptions{.startRevision = none->revision + 1});
  put("/p/e", "6");
  EXPECT_THAT(describeAll(collectEvents(*stream, 2)), ElementsAre("PUT /p/d=5 v1", "PUT /p/e=6 v1"));
}

TEST_F(EtcdClientTest, EndpointForms) {
  // Strips the scheme from the server's endpoint, leaving host:port.
  std::string hostPort = server->endpoint().substr(std::string("http://").size());
  struct Case {
    std::string endpoint;
    bool works;
  };
  const Case cases[] = {
      {"http://" + hostPort, true},
      {hostPort, true},
      {"http://" + hostPort + "/", true},
      {"https://" + hostPort, false},  // TLS against a plain server
  };
  for (const Case& c : cases) {
    etcd::Config config;
    config.endpoints = {c.endpoint};
    // A one-second request timeout keeps the failing TLS case short.
    config.requestTimeout = 1000ms;
    auto other = etcd::Client::connect(config);
    ASSERT_TRUE(other) << c.endpoint;
    auto got = (*other)->get("/k");
    EXPECT_EQ(got.has_value(), c.works) << c.endpoint << ": " << (got ? "" : got.error().text());
  }
}

TEST_F(EtcdClientTest, EventTypeNames) {
  EXPECT_EQ(etcd::name(etcd::EventType::Put), "PUT");
  EXPECT_EQ(etcd::name(etcd::EventType::Delete), "DELETE");
}

class EtcdAuthTest : public testing::Test {
 protected:
  void SetUp() override {
    server = testsupport::valueOrFail(EtcdServer::start());
    ASSERT_TRUE(server);
    // Authentication is enabled for user lb with password secret.
    ASSERT_TRUE(testsupport::succeeded(server->enableAuth("lb", "secret")));
  }
  etcd::Config config(std::string user, std::string password) {
    etcd::Config c;
    c.endpoints = {server->endpoint()};
    c.user = std::move(user);
    c.password = std::move(password);
    // The dial timeout bounds how long a connect that authenticates may wait.
    c.dialTimeout = 2000ms;
    return c;
  }
  std::unique_ptr<EtcdServer> server;
};

TEST_F(EtcdAuthTest, RightCredentialsGiveAccess) {
  auto client = testsupport::EtcdClient::connect(config("lb", "secret"));
  ASSERT_TRUE(client) << client.error().text();
  ASSERT_TRUE((*client)->put("/k", "v"));
  auto stream = (*client)->watch("/k", false);
  ASSERT_TRUE((*client)->put("/k", "w"));
  EXPECT_THAT(describeAll(collectEvents(*stream, 1)), ElementsAre("PUT /k=w v2"));
}

TEST_F(EtcdAuthTest, WrongPasswordFailsTheConnect) {
  auto client = etcd::Client::connect(config("lb", "wrong"));
  ASSERT_FALSE(client);
  EXPECT_EQ(client.error().text(), "etcdserver: authentication failed, invalid user ID or password");
}

TEST_F(EtcdAuthTest, IncompleteCredentialsMeanNoAuthentication) {
  // Without authentication the store refuses the request, but building the client succeeds.
  for (auto [user, password] : {std::pair{"", ""}, {"lb", ""}, {"", "secret"}}) {
    auto client = etcd::Client::connect(config(user, password));
    ASSERT_TRUE(client) << client.error().text();
    auto got = (*client)->get("/k");
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().text(), "etcdserver: user name is empty");
  }
}

TEST(EtcdAuthDisabledTest, CredentialsWorkAgainstAStoreWithoutAuthentication) {
  auto server = testsupport::valueOrFail(EtcdServer::start());
  ASSERT_TRUE(server);
  // Credentials are given to a store that does not check them.
  auto client = connect({server->endpoint()}, "lb", "secret");
  ASSERT_TRUE(client);
  EXPECT_TRUE(client->put("/k", "v"));
}

TEST(EtcdUnreachableTest, AuthenticationFailsWithinTheDialTimeout) {
  auto server = testsupport::valueOrFail(EtcdServer::start());
  ASSERT_TRUE(server);
  std::string endpoint = server->endpoint();
  // The endpoint now names a server that is gone.
  server->kill();
  etcd::Config config;
  config.endpoints = {endpoint};
  config.user = "lb";
  config.password = "secret";
  config.dialTimeout = 500ms;
  auto started = std::chrono::steady_clock::now();
  auto client = etcd::Client::connect(config);
  auto took = std::chrono::steady_clock::now() - started;
  ASSERT_FALSE(client);
  EXPECT_THAT(client.error().text(), HasSubstr("Unavailable"));
  // The connect fails within the 500 ms dial timeout, well under three seconds.
  EXPECT_LT(took, 3s);
}

TEST(EtcdUnreachableTest, EmptyOrOddEndpointsBuildAClientWhoseWatchesWaitQuietly) {
  // Both endpoints build a client even though neither names a server.
  for (std::string endpoint : {"", " x"}) {
    etcd::Config config;
    config.endpoints = {endpoint};
    config.requestTimeout = 300ms;
    auto client = etcd::Client::connect(config);
    ASSERT_TRUE(client) << client.error().text();
    EXPECT_FALSE((*client)->get("/k")) << "endpoint " << endpoint;
    auto stream = (*client)->watch("/k", false);
    auto response = std::async(std::launch::async, [&] { return stream->next(); });
    // The watch waits rather than failing, so next() has not returned after 500 ms.
    EXPECT_EQ(response.wait_for(500ms), std::future_status::timeout) << "endpoint '" << endpoint << "'";
    stream->cancel();
    // cancel() wakes next(), which then returns an empty response.
    ASSERT_EQ(response.wait_for(2s), std::future_status::ready);
    EXPECT_FALSE(response.get());
  }
}

// A configuration with no endpoints at all is refused at connect.
TEST(EtcdUnreachableTest, NoEndpointsAtAllIsAnError) { EXPECT_FALSE(etcd::Client::connect(etcd::Config{})); }

// gRPC on its own sends every channel, loopback ones too, to grpc_proxy,
// https_proxy or http_proxy; the client connects directly whatever they say.
TEST(EtcdClientProxies, ProxyVariablesAreNotUsed) {
  auto server = testsupport::valueOrFail(EtcdServer::start());
  ASSERT_TRUE(server);
  testsupport::FakeProxy proxy;
  const char* names[] = {"grpc_proxy", "https_proxy", "http_proxy", "HTTPS_PROXY", "HTTP_PROXY", "all_proxy"};
  // The variables point at the fake proxy only while the client is built and are removed right
  // after.
  for (const char* name : names) setenv(name, proxy.url().c_str(), 1);
  auto client = connect({server->endpoint()});
  for (const char* name : names) unsetenv(name);
  ASSERT_TRUE(client);
  ASSERT_TRUE(client->put("/k", "v"));
  auto got = client->get("/k");
  ASSERT_TRUE(got) << got.error().text();
  ASSERT_EQ(got->size(), 1u);
  EXPECT_EQ(got->front().value, "v");
  // The proxy saw no requests, so every call went straight to the server.
  EXPECT_THAT(proxy.requests(), testing::IsEmpty());
}

}  // namespace
