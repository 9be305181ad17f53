// The emulator driving a real HAProxy in-process: rendering HAProxy's
// configuration from a template, and commits that move traffic, or that
// HAProxy refuses and that then change nothing.

#include <gmock/gmock.h>
#include <httplib.h>

#include <filesystem>
#include <regex>

#include "dataplane-emulator/emulator.hpp"
#include "dataplane-emulator/haproxy.hpp"
#include "e2e/support.hpp"
#include "support/files.hpp"
#include "support/gtest_result.hpp"
#include "support/ports.hpp"
#include "support/temp_dir.hpp"

namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using Names = std::set<std::string>;

// Parses the JSON through the emulator's own parser, so each case holds only what the API accepts;
// a parse failure fails the test with the JSON text, and a default Server is still returned so the
// case table can be built.
dpemu::Server server(const std::string& json) {
  auto s = dpemu::parseServer(json);
  EXPECT_TRUE(s) << json;
  return s.value_or(dpemu::Server{});
}

// A server the API itself would refuse, for the writer's own checks.
dpemu::Server refusedServer(std::string name, std::string address) {
  // Builds the Server directly, skipping parseServer, so that only serverLine's own checks stand
  // between these values and the file; the port is fixed at 80 because the expected errors concern
  // only the name or the address.
  return dpemu::Server{.name = std::move(name), .address = std::move(address), .port = 80};
}

TEST(HaproxyConfig, ServerLines) {
  struct Case {
    dpemu::Server server;
    std::string line;  // or, when it starts with "!", the error's text from there
  };
  // Optional fields come out in a fixed order (backup, send-proxy, check, inter, rise, fall),
  // whatever the JSON key order; "disabled" adds nothing; IPv6 addresses are bracketed; a missing
  // port leaves the bare address; names with '#', a quote or a newline are refused, as are
  // addresses with a quote, so none can add a second server line.
  const Case cases[] = {
      {server(R"({"name":"s1","address":"10.0.0.1","port":8080})"), "    server s1 10.0.0.1:8080"},
      {server(R"({"backup":"enabled","check":"enabled","fall":3,"inter":2000,"rise":2,"send-proxy":"enabled",)"
              R"("address":"10.0.0.1","name":"s1","port":8080})"),
       "    server s1 10.0.0.1:8080 backup send-proxy check inter 2000 rise 2 fall 3"},
      {server(R"({"name":"s","address":"10.0.0.1","port":80,"backup":"disabled","check":"disabled"})"),
       "    server s 10.0.0.1:80"},
      {server(R"({"name":"t1","address":"::1","port":8443})"), "    server t1 [::1]:8443"},
      {server(R"({"name":"t2","address":"::ffff:1.2.3.4","port":80})"), "    server t2 [::ffff:1.2.3.4]:80"},
      {server(R"({"name":"s","address":"10.0.0.1"})"), "    server s 10.0.0.1"},
      {refusedServer("s", "invalid IP"), R"(!server s: address "invalid IP" cannot stand in HAProxy's configuration)"},
      {server(R"({"name":"s","address":"10.0.0.1'","port":80})"),
       R"(!server s: address "10.0.0.1'" cannot stand in HAProxy's configuration)"},
      {refusedServer("s", ""), R"(!server s: address "" cannot stand in HAProxy's configuration)"},
      {server(R"({"name":"a#b","address":"10.0.0.1","port":80})"),
       R"(!server name "a#b" cannot stand in HAProxy's configuration)"},
      {refusedServer("a\n    server x 192.0.2.1:80", "10.0.0.1"),
       R"(!server name "a\n    server x 192.0.2.1:80" cannot stand in HAProxy's configuration)"},
      {server(R"({"name":"a\"b","address":"10.0.0.1","port":80})"),
       R"(!server name "a\"b" cannot stand in HAProxy's configuration)"},
  };
  for (const Case& c : cases) {
    auto line = dpemu::serverLine(c.server);
    // A leading "!" marks an error case; substr(1) drops the marker before the error text is
    // compared.
    if (c.line.starts_with('!')) {
      ASSERT_FALSE(line) << c.line;
      EXPECT_EQ(line.error().text(), c.line.substr(1));
    } else {
      ASSERT_TRUE(line) << line.error().text();
      EXPECT_EQ(*line, c.line);
    }
  }
}

TEST(HaproxyConfig, TemplateGetsTheServersAtTheEndOfEachBackend) {
  const std::string text =
      "global\n"
      "    maxconn 10\n"
      "backend one\n"
      "    balance roundrobin\n"
      "    # the servers follow\n"
      "\n"
      "backend two\n"
      "frontend f\n"
      "    default_backend one";
  // Only backend sections are listed, in the order they appear; the global and frontend sections
  // are not.
  auto tmpl = dpemu::HaproxyTemplate::parse(text);
  ASSERT_TRUE(tmpl) << tmpl.error().text();
  EXPECT_EQ(tmpl->backends(), (std::vector<std::string>{"one", "two"}));

  dpemu::Backends backends;
  backends["one"] = {server(R"({"name":"a","address":"10.0.0.1","port":80})"),
                     server(R"({"name":"b","address":"10.0.0.2","port":80,"backup":"enabled"})")};
  backends["two"] = {server(R"({"name":"c","address":"10.0.0.3","port":81})")};
  auto rendered = tmpl->render(backends);
  ASSERT_TRUE(rendered) << rendered.error().text();
  // Each backend's servers come in the given order right after its last directive, ahead of its
  // trailing comment and blank lines; a backend with no lines gets them straight under its header.
  // The rendered text ends with a newline.
  EXPECT_EQ(*rendered,
            "global\n"
            "    maxconn 10\n"
            "backend one\n"
            "    balance roundrobin\n"
            "    server a 10.0.0.1:80\n"
            "    server b 10.0.0.2:80 backup\n"
            "    # the servers follow\n"
            "\n"
            "backend two\n"
            "    server c 10.0.0.3:81\n"
            "frontend f\n"
            "    default_backend one\n");

  // With every list empty, the template comes back unchanged except for the final newline that the
  // source text lacks.
  backends["two"].clear();
  backends["one"].clear();
  EXPECT_EQ(tmpl->render(backends).value_or("?"), text + "\n");

  // A backend missing from the template is an error even when it has no servers.
  backends["three"] = {};
  auto unknown = tmpl->render(backends);
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().text(), "backend three is not in HAProxy's configuration");

  backends.erase("three");
  // The name passes the API parser, but serverLine refuses the apostrophe; render prefixes that
  // error with the backend's name.
  backends["one"] = {server(R"({"name":"a'b","address":"10.0.0.1","port":80})")};
  auto refused = tmpl->render(backends);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text(), R"(backend one: server name "a'b" cannot stand in HAProxy's configuration)");
}

TEST(HaproxyConfig, TemplatesThatClashWithTheServers) {
  // Errors cite the 1-based line of the template where the clash is found.
  const std::pair<std::string, std::string> cases[] = {
      {"backend a\nbackend b\nbackend a\n", "line 3: backend a defined twice"},
      {"backend a\n  balance first\n  server s 10.0.0.1:80\n",
       "line 3: backend a: the emulator writes the servers; the template must hold none"},
      {"global\nbackend\n", "line 2: backend without a name"},
  };
  for (const auto& [text, error] : cases) {
    auto tmpl = dpemu::HaproxyTemplate::parse(text);
    ASSERT_FALSE(tmpl) << text;
    EXPECT_EQ(tmpl.error().text(), error);
  }
  // Servers of listen sections and "server" in other places are HAProxy's business.
  EXPECT_TRUE(dpemu::HaproxyTemplate::parse("listen l\n  server s 10.0.0.1:80\nbackend a\n  # server s\n"));
}

// A configuration that cannot be loaded leaves the file as it was, whatever the reason.
TEST(HaproxySync, UnreachableHaproxyKeepsThePreviousFile) {
  const testsupport::TempDir dir("lbsyncd-e2e");
  auto tmpl = dpemu::HaproxyTemplate::parse("backend be\n");
  ASSERT_TRUE(tmpl);
  const std::string cfg = dir.path() + "/haproxy.cfg";
  e2e::writeFile(cfg, "previous\n");
  // Nothing listens on master.sock, so the reload step fails at connect, within the one-second
  // timeout.
  dpemu::HaproxySync sync(*tmpl, {cfg, dir.path() + "/master.sock", 1s});
  dpemu::Configuration config;
  config.backends["be"] = {server(R"({"name":"a","address":"10.0.0.1","port":80})")};
  auto applied = sync.apply(config);
  ASSERT_FALSE(applied);
  EXPECT_THAT(applied.error().text(), HasSubstr("master socket " + dir.path() + "/master.sock: connect: "));
  EXPECT_EQ(testsupport::readFile(cfg), "previous\n");
  std::vector<std::string> names;  // no temporary file left behind
  // The listing must hold exactly the original file, so anything apply wrote beside it and did not
  // remove fails the test.
  for (const auto& e : std::filesystem::directory_iterator(dir.path())) names.push_back(e.path().filename());
  EXPECT_EQ(names, std::vector<std::string>{"haproxy.cfg"});
}

// The in-process emulator with a HaproxySync as its applyCommit, in front of
// a real HAProxy that needs no privileges (no blocklist).
class EmulatorDrivingHaproxy : public ::testing::Test {
 protected:
  void SetUp() override {
    // Each responder answers with its own name, which is how the reached sets below tell servers
    // apart.
    for (const char* name : {"a", "b", "c"}) {
      responders[name] = e2e::Responder::start(name);
      ASSERT_TRUE(responders[name]);
    }
    // The same text is started in HAProxy and parsed for the sync, so the file that HAProxy first
    // loads and the files that sync renders come from one template.
    const std::string text = e2e::haproxyTemplate({{frontend, "be"}});
    haproxy = e2e::Haproxy::start(dir.path(), text);
    ASSERT_TRUE(haproxy);
    auto tmpl = dpemu::HaproxyTemplate::parse(text);
    ASSERT_TRUE(tmpl) << tmpl.error().text();
    sync = std::make_unique<dpemu::HaproxySync>(*tmpl,
                                                dpemu::HaproxyOptions{haproxy->configPath(), haproxy->masterSocket()});
    dpemu::Options opts;
    // The emulator starts with backend be and no servers, which matches the template's empty
    // backend.
    opts.backends["be"] = {};
    // The lambda calls the sync through this, so sync must exist before the emulator can commit;
    // sync is declared before emu, so emu is destroyed first and its applyCommit cannot outlive
    // the sync it calls.
    opts.applyCommit = [this](const dpemu::Configuration& c) { return sync->apply(c); };
    emu = std::make_unique<dpemu::Emulator>(std::move(opts));
    auto port = emu->start();
    ASSERT_TRUE(port) << port.error().text();
    http = std::make_unique<httplib::Client>("127.0.0.1", *port);
  }

  void TearDown() override {
    if (emu) {
      // Every test must leave no transaction open, including those whose commit HAProxy refused.
      EXPECT_EQ(emu->openTransactions(), 0u);
    }
  }

  std::string serverJSON(const std::string& name, const std::string& extra = "") {
    return R"({"name":")" + name + R"(","address":"127.0.0.1","port":)" + std::to_string(responders.at(name)->port()) +
           extra + "}";
  }

  // A change outside a transaction: committed at once.
  httplib::Result change(const std::string& method, const std::string& server, const std::string& body = "") {
    const std::string list = "/v3/services/haproxy/configuration/backends/be/servers";
    // The emulator's current version is read on each call, so every change is sent against the
    // latest committed state.
    const std::string query = "?version=" + std::to_string(emu->version());
    if (method == "POST") return http->Post((list + query).c_str(), body, "application/json");
    if (method == "PUT") return http->Put((list + "/" + server + query).c_str(), body, "application/json");
    // Any method other than POST or PUT is sent as DELETE; body is ignored then.
    return http->Delete((list + "/" + server + query).c_str());
  }

  std::string begin() {
    auto r = http->Post(("/v3/services/haproxy/transactions?version=" + std::to_string(emu->version())).c_str(), "{}",
                        "application/json");
    std::smatch m;
    // Yields an empty id when there is no answer or the body holds no "id" field; callers assert
    // against the empty string.
    if (!r || !std::regex_search(r->body, m, std::regex(R"re("id":"([^"]+)")re"))) return "";
    return m[1];
  }

  // Members are built in declaration order before SetUp runs, so the port and temporary directory
  // already exist there.
  const int frontend = testsupport::freePort();
  testsupport::TempDir dir{"lbsyncd-e2e"};
  std::map<std::string, std::unique_ptr<e2e::Responder>> responders;
  std::unique_ptr<e2e::Haproxy> haproxy;
  std::unique_ptr<dpemu::HaproxySync> sync;
  std::unique_ptr<dpemu::Emulator> emu;
  std::unique_ptr<httplib::Client> http;
};

TEST_F(EmulatorDrivingHaproxy, CommitsMoveTraffic) {
  // {""} is the set expected while the backend has no server.
  EXPECT_EQ(e2e::reachedEventually(frontend, {""}), Names{""});  // no server yet

  auto added = change("POST", "", serverJSON("a"));
  ASSERT_TRUE(added && added->status == 202) << (added ? added->body : "no answer");
  EXPECT_EQ(e2e::reachedEventually(frontend, {"a"}), Names{"a"});

  // One transaction, one reload.
  const std::string txn = begin();
  ASSERT_FALSE(txn.empty());
  const std::string q = "?transaction_id=" + txn;
  const std::string list = "/v3/services/haproxy/configuration/backends/be/servers";
  // These three changes stay inside the transaction; none reaches HAProxy until the commit below.
  ASSERT_EQ(http->Post((list + q).c_str(), serverJSON("b"), "application/json")->status, 202);
  ASSERT_EQ(http->Post((list + q).c_str(), serverJSON("c"), "application/json")->status, 202);
  ASSERT_EQ(http->Delete((list + "/a" + q).c_str())->status, 202);
  auto committed = http->Put(("/v3/services/haproxy/transactions/" + txn).c_str(), "{}", "application/json");
  ASSERT_TRUE(committed && committed->status == 202) << (committed ? committed->body : "no answer");
  // After the single commit, a is gone and b and c share the traffic.
  EXPECT_EQ(e2e::reachedEventually(frontend, {"b", "c"}), (Names{"b", "c"}));

  // A backup server takes connections only once no other server is left.
  ASSERT_EQ(change("POST", "", serverJSON("a", R"(,"backup":"enabled")"))->status, 202);
  // With c gone, b is the only non-backup server, so backup a still gets nothing.
  ASSERT_EQ(change("DELETE", "c")->status, 202);
  EXPECT_EQ(e2e::reachedEventually(frontend, {"b"}), Names{"b"});
  ASSERT_EQ(change("DELETE", "b")->status, 202);
  EXPECT_EQ(e2e::reachedEventually(frontend, {"a"}), Names{"a"});
  // The rendered file carries the backup keyword on a's line.
  EXPECT_THAT(testsupport::readFile(haproxy->configPath()).value_or(""),
              HasSubstr("\n    server a 127.0.0.1:" + std::to_string(responders["a"]->port()) + " backup\n"));
}

TEST_F(EmulatorDrivingHaproxy, RefusedConfigurationsChangeNothing) {
  ASSERT_EQ(change("POST", "", serverJSON("a"))->status, 202);
  EXPECT_EQ(e2e::reachedEventually(frontend, {"a"}), Names{"a"});
  // Version and file are saved so the refused attempts below can be shown to leave both as they
  // were.
  const int64_t version = emu->version();
  const std::string file = testsupport::readFile(haproxy->configPath()).value_or("");

  // HAProxy itself refuses a negative rise; the commit fails and ends its transaction.
  const std::string txn = begin();
  ASSERT_FALSE(txn.empty());
  const std::string list = "/v3/services/haproxy/configuration/backends/be/servers";
  // The emulator accepts a negative rise into the transaction (202); only HAProxy rejects it, at
  // commit.
  ASSERT_EQ(http->Post((list + "?transaction_id=" + txn).c_str(), serverJSON("b", R"(,"check":"enabled","rise":-1)"),
                       "application/json")
                ->status,
            202);
  auto refused = http->Put(("/v3/services/haproxy/transactions/" + txn).c_str(), "{}", "application/json");
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->status, 400);
  EXPECT_EQ(refused->body,
            R"({"code":400,"message":"validation error: HAProxy refused the configuration and goes on with the )"
            R"x(previous one (its log tells why)"})x");
  // The failed commit still closed its transaction.
  EXPECT_EQ(emu->openTransactions(), 0u);
  EXPECT_THAT(haproxy->log(), HasSubstr("'rise' has to be > 0"));

  // A name that the API allows but that cannot be written into the file
  // never reaches HAProxy; one that the API refuses never reaches the file.
  auto unwritable = change("POST", "", R"({"name":"b#c","address":"127.0.0.1","port":1})");
  ASSERT_TRUE(unwritable);
  EXPECT_EQ(unwritable->status, 400);
  EXPECT_THAT(unwritable->body, HasSubstr(R"(validation error: backend be: server name \"b#c\" cannot stand)"));
  auto invalid = change("POST", "", R"({"name":"b c","address":"127.0.0.1","port":1})");
  ASSERT_TRUE(invalid);
  // A name with a space fails the API's own validation (422) and never reaches the writer.
  EXPECT_EQ(invalid->status, 422);

  EXPECT_EQ(emu->version(), version);
  EXPECT_EQ(emu->servers("be").size(), 1u);
  EXPECT_EQ(testsupport::readFile(haproxy->configPath()), file);
  // Traffic still goes only to a.
  EXPECT_EQ(e2e::reached(frontend, 4), Names{"a"});

  // HAProxy reloads as before.
  ASSERT_EQ(change("POST", "", serverJSON("b"))->status, 202);
  EXPECT_EQ(e2e::reachedEventually(frontend, {"a", "b"}), (Names{"a", "b"}));
  // HAProxy survived both refusals and still reloads on a valid commit.
  EXPECT_TRUE(haproxy->running());
}

}  // namespace
