// etcd, HAProxy, the Data Plane API emulator driving that HAProxy, and
// lbsyncd, each a process of its own: specs and blocklists put into etcd
// decide where connections through HAProxy go and whom HAProxy refuses.
//
// lbsyncd and HAProxy run in mount namespaces of their own, each with the
// same test directory bound over /etc/haproxy: the daemon writes the
// blocklist there and HAProxy reads it, while the host's file is untouched.

#include <gmock/gmock.h>
#include <httplib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <ctime>
#include <filesystem>
#include <iostream>
#include <map>

#include "dataplane-emulator/haproxy.hpp"
#include "e2e/support.hpp"
#include "support/blocklist_record.hpp"
#include "support/etcd_client.hpp"
#include "support/etcd_server.hpp"
#include "support/files.hpp"
#include "support/gtest_result.hpp"
#include "support/ports.hpp"
#include "support/process.hpp"
#include "support/temp_dir.hpp"

namespace {

using testsupport::blockRecord;

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using ::testing::HasSubstr;
using Names = std::set<std::string>;

const std::string kSpecKey = "/t/config/web/e2e/spec";
const std::string kStatusKey = "/t/config/web/e2e/status";
const std::string kBlocklistKey = "/t/acls/www/blocklist";
const std::vector<std::string> kEnv = {"PATH=/usr/sbin:/usr/bin:/sbin:/bin"};

// What the host's blocklist file looks like, to show that the test left it alone.
std::string hostFileState() {
  struct stat st {};
  if (stat("/etc/haproxy/www-blocklist", &st) != 0) return "absent";
  return std::to_string(st.st_ino) + " " + std::to_string(st.st_mtim.tv_sec) + "." +
         std::to_string(st.st_mtim.tv_nsec) + " " + std::to_string(st.st_size);
}

using testsupport::occurrences;

class Stack : public ::testing::Test {
 protected:
  void SetUp() override {
    if (geteuid() != 0 || !fs::is_directory("/etc/haproxy")) {
      GTEST_SKIP() << "needs root and /etc/haproxy to mount a test directory over it";
    }
    hostBefore = hostFileState();
    ASSERT_FALSE(dir.path().empty());
    etcDir = dir.path() + "/etc-haproxy";
    const std::string runDir = dir.path() + "/run";
    fs::create_directory(etcDir);
    fs::create_directory(runDir);
    // HAProxy refuses to load a configuration whose ACL file is missing.
    e2e::writeFile(etcDir + "/www-blocklist", "");
    for (const char* name : {"a", "b", "c", "d"}) {
      responders[name] = e2e::Responder::start(name);
      ASSERT_TRUE(responders[name]);
    }

    etcd = testsupport::valueOrFail(testsupport::EtcdServer::start());
    ASSERT_TRUE(etcd);
    etcd::Config config;
    config.endpoints = {etcd->endpoint()};
    auto connected = testsupport::EtcdClient::connect(config);
    ASSERT_TRUE(connected) << connected.error().text();
    client = std::move(*connected);

    const std::string text = e2e::haproxyTemplate({{web, "web--e2e--80", true}, {other, "web--e2e--81"}});
    e2e::writeFile(runDir + "/template.cfg", text);
    haproxy = e2e::Haproxy::start(runDir, text, privateEtcHaproxy(), kEnv);
    ASSERT_TRUE(haproxy);

    const int port = testsupport::freePort();
    emulator = std::make_unique<testsupport::Process>(
        std::vector<std::string>{EMULATOR_BIN, "--listen", "127.0.0.1:" + std::to_string(port), "--user", "admin",
                                 "--password", "pw", "--haproxy-template", runDir + "/template.cfg", "--haproxy-config",
                                 haproxy->configPath(), "--haproxy-master-socket", haproxy->masterSocket()},
        kEnv);
    ASSERT_TRUE(emulator->waitForStderr("dataplane-emulator: listening on", 20s)) << emulator->stderrText();
    dataplane = std::make_unique<httplib::Client>("127.0.0.1", port);
    dataplane->set_basic_auth("admin", "pw");

    std::vector<std::string> argv = privateEtcHaproxy();
    argv.insert(argv.end(), {LBSYNCD_BIN, "-etcd-endpoints", etcd->endpoint(), "-dataplane-url",
                             "http://127.0.0.1:" + std::to_string(port) + "/"});
    std::vector<std::string> env = kEnv;
    env.insert(env.end(), {"ETCD_PREFIX=/t/", "DATAPLANE_USER=admin", "DATAPLANE_PASSWORD=pw"});
    daemon = std::make_unique<testsupport::Process>(argv, env);
    // The watch starts at the current revision: wait until the daemon sees writes.
    bool watching = false;
    for (int i = 0; i < 100 && !watching; ++i) {
      ASSERT_TRUE(client->put("/t/config/ready", ""));
      watching = daemon->waitForStderr("skipping event", 100ms);
    }
    ASSERT_TRUE(watching) << daemon->stderrText();
  }

  void TearDown() override {
    if (IsSkipped()) return;
    if (dataplane) {
      auto txns = dataplane->Get("/v3/services/haproxy/transactions");
      ASSERT_TRUE(txns);
      EXPECT_EQ(txns->body, "[]") << "the emulator holds open transactions";
    }
    if (HasFailure()) {
      if (daemon) std::cerr << "--- lbsyncd\n" << daemon->stderrText();
      if (emulator) std::cerr << "--- dataplane-emulator\n" << emulator->stderrText();
      if (haproxy) std::cerr << "--- haproxy\n" << haproxy->log();
    }
    daemon.reset();
    emulator.reset();
    haproxy.reset();
    EXPECT_EQ(hostFileState(), hostBefore);
  }

  // unshare and a shell that bind the test's /etc/haproxy and run the rest.
  std::vector<std::string> privateEtcHaproxy() const {
    return {"/usr/bin/unshare",
            "-m",
            "/bin/sh",
            "-c",
            R"(mount --bind "$1" /etc/haproxy && shift && exec "$@")",
            "sh",
            etcDir};
  }

  // One endpoint of a spec, on the port of the responder `target`.
  std::string endpoint(const std::string& name, const std::string& target, const std::string& extra = "") const {
    return "\"" + name + R"(":{"address":"127.0.0.1","port":)" + std::to_string(responders.at(target)->port()) + extra +
           "}";
  }
  std::string endpoint(const std::string& name) const { return endpoint(name, name); }

  // A spec document: port → endpoints.
  static std::string spec(const std::map<std::string, std::vector<std::string>>& ports) {
    std::string out = "{";
    for (const auto& [port, endpoints] : ports) {
      if (out.size() > 1) out += ",";
      out += "\"" + port + R"(":{"endpoints":{)";
      for (size_t i = 0; i < endpoints.size(); ++i) out += (i > 0 ? "," : "") + endpoints[i];
      out += "}}";
    }
    return out + "}";
  }

  // Puts a spec and gives the status the daemon wrote for it.
  std::string apply(const std::string& document) {
    const size_t before = occurrences(daemon->stderrText(), "status writeback ok");
    EXPECT_TRUE(client->put(kSpecKey, document));
    for (int i = 0; i < 400 && occurrences(daemon->stderrText(), "status writeback ok") == before; ++i) {
      std::this_thread::sleep_for(50ms);
    }
    auto status = client->get(kStatusKey);
    if (!status || status->empty()) return "no status";
    return status->front().value;
  }

  // Puts a blocklist until the daemon has written `expected` into the file
  // (the first puts may come before its watch opens), then reloads HAProxy,
  // which reads the file only when it loads its configuration.
  void block(const std::string& records, const std::string& expected) {
    bool written = false;
    for (int i = 0; i < 50 && !written; ++i) {
      ASSERT_TRUE(client->put(kBlocklistKey, records));
      for (int j = 0; j < 20 && !written; ++j) {
        written = testsupport::readFile(etcDir + "/www-blocklist").value_or("") == expected;
        if (!written) std::this_thread::sleep_for(20ms);
      }
    }
    ASSERT_TRUE(written) << testsupport::readFile(etcDir + "/www-blocklist").value_or("");
    auto reloaded = dpemu::reloadHaproxy(haproxy->masterSocket(), 10s);
    ASSERT_TRUE(reloaded) << reloaded.error().text();
  }

  std::string status(int specVersion, bool ok) const {
    return R"({"specVersion":)" + std::to_string(specVersion) +
           (ok ? R"(,"active":1,"failure":0)" : R"(,"active":0,"failure":1)") + R"(,"addresses":null})";
  }

  const int web = testsupport::freePort();    // frontend of web--e2e--80, with the blocklist
  const int other = testsupport::freePort();  // frontend of web--e2e--81
  testsupport::TempDir dir{"lbsyncd-e2e"};
  std::string etcDir;  // bound over /etc/haproxy for HAProxy and lbsyncd
  std::string hostBefore;
  std::map<std::string, std::unique_ptr<e2e::Responder>> responders;
  std::unique_ptr<testsupport::EtcdServer> etcd;
  std::unique_ptr<testsupport::EtcdClient> client;
  std::unique_ptr<e2e::Haproxy> haproxy;
  std::unique_ptr<testsupport::Process> emulator;
  std::unique_ptr<httplib::Client> dataplane;
  std::unique_ptr<testsupport::Process> daemon;
};

TEST_F(Stack, TrafficGoesWhereTheSpecSays) {
  EXPECT_EQ(apply(spec({{"80", {endpoint("a"), endpoint("b")}}, {"81", {endpoint("c")}}})), status(1, true));
  EXPECT_EQ(e2e::reachedEventually(web, {"a", "b"}), (Names{"a", "b"}));
  EXPECT_EQ(e2e::reachedEventually(other, {"c"}), Names{"c"});

  // a goes, c comes; on port 81 the server named c moves to d's address.
  EXPECT_EQ(apply(spec({{"80", {endpoint("b"), endpoint("c")}}, {"81", {endpoint("c", "d")}}})), status(2, true));
  EXPECT_EQ(e2e::reachedEventually(web, {"b", "c"}), (Names{"b", "c"}));
  EXPECT_EQ(e2e::reachedEventually(other, {"d"}), Names{"d"});

  // A backup server takes connections only when no other is left. Port 81,
  // missing from the spec, keeps its servers.
  const std::string backup = R"(,"backupEndpoint":true)";
  EXPECT_EQ(apply(spec({{"80", {endpoint("a"), endpoint("d", "d", backup)}}})), status(3, true));
  EXPECT_EQ(e2e::reachedEventually(web, {"a"}), Names{"a"});
  EXPECT_EQ(e2e::reachedEventually(other, {"d"}), Names{"d"});
  EXPECT_EQ(apply(spec({{"80", {endpoint("d", "d", backup)}}})), status(4, true));
  EXPECT_EQ(e2e::reachedEventually(web, {"d"}), Names{"d"});

  // ... or when the health checks of the spec find the others down.
  const std::string checked = R"(,"healthChecks":{"type":{"type":"tcp"},"intervalMilliseconds":100,"rise":1,"fall":1})";
  EXPECT_EQ(apply(spec({{"80", {endpoint("a", "a", checked), endpoint("d", "d", backup)}}})), status(5, true));
  EXPECT_EQ(e2e::reachedEventually(web, {"a"}), Names{"a"});
  responders["a"]->stop();
  EXPECT_EQ(e2e::reachedEventually(web, {"d"}), Names{"d"});
  ASSERT_TRUE(responders["a"]->resume());
  EXPECT_EQ(e2e::reachedEventually(web, {"a"}), Names{"a"});

  // A spec whose configuration HAProxy refuses fails whole: no port changes.
  const std::string badRise = R"(,"healthChecks":{"type":{"type":"tcp"},"rise":-1})";
  EXPECT_EQ(apply(spec({{"80", {endpoint("b", "b", badRise)}}, {"81", {endpoint("a")}}})), status(6, false));
  EXPECT_THAT(daemon->stderrText(), HasSubstr("commit txn failed"));
  EXPECT_EQ(e2e::reached(web, 4), Names{"a"});
  EXPECT_EQ(e2e::reached(other, 4), Names{"d"});

  // An endpoint with an empty address, or none, goes out as the empty
  // address's text, "invalid IP", which the API refuses (422, white space):
  // the document fails whole and its status records the failure.
  const std::string refused = R"({\"code\":605,\"message\":\"address in body should match '^[^)";
  for (const std::string address : {R"("address":"",)", ""}) {
    const int version = address.empty() ? 8 : 7;
    const std::string bare = R"("e":{)" + address + R"("port":)" + std::to_string(responders["b"]->port()) + "}";
    EXPECT_EQ(apply(spec({{"80", {endpoint("b"), bare}}, {"81", {endpoint("a")}}})), status(version, false));
    EXPECT_EQ(occurrences(daemon->stderrText(), refused), version == 7 ? 1u : 2u);
    EXPECT_EQ(e2e::reached(web, 4), Names{"a"});
    EXPECT_EQ(e2e::reached(other, 4), Names{"d"});
  }

  // A port without endpoints leaves its backend without servers.
  EXPECT_EQ(apply(spec({{"80", {}}})), status(9, true));
  EXPECT_EQ(e2e::reachedEventually(web, {""}), Names{""});
  EXPECT_TRUE(daemon->running());
}

TEST_F(Stack, BlockedClientsAreRefused) {
  EXPECT_EQ(apply(spec({{"80", {endpoint("a")}}})), status(1, true));
  EXPECT_EQ(e2e::reachedEventually(web, {"a"}, "127.0.0.2"), Names{"a"});

  block(blockRecord("127.0.0.2", 1min), "127.0.0.2\n");
  EXPECT_EQ(e2e::reachedEventually(web, {""}, "127.0.0.2"), Names{""});
  EXPECT_EQ(e2e::reached(web, 4, "127.0.0.1"), Names{"a"});

  // A record older than an hour blocks no one.
  block(blockRecord("127.0.0.3", 1min) + blockRecord("127.0.0.1", 2h), "127.0.0.3\n");
  EXPECT_EQ(e2e::reachedEventually(web, {"a"}, "127.0.0.2"), Names{"a"});
  EXPECT_EQ(e2e::reached(web, 4, "127.0.0.3"), Names{""});
  EXPECT_EQ(e2e::reached(web, 4, "127.0.0.1"), Names{"a"});

  // The emulator's reloads read the list too.
  EXPECT_EQ(apply(spec({{"80", {endpoint("b")}}})), status(2, true));
  EXPECT_EQ(e2e::reachedEventually(web, {"b"}), Names{"b"});
  EXPECT_EQ(e2e::reached(web, 4, "127.0.0.3"), Names{""});
}

}  // namespace
