// The emulator's own behaviour as the real Data Plane API shows it:
// transactions, staging, refusals, authentication, failure injection, and
// the executable.

#include "dataplane-emulator/emulator.hpp"

#include <gmock/gmock.h>
#include <httplib.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <regex>

namespace {

using ::testing::HasSubstr;

// The targets that most tests use: the transactions collection and the servers of the seeded
// backend be1.
const std::string kTxns = "/v3/services/haproxy/transactions";
const std::string kServers = "/v3/services/haproxy/configuration/backends/be1/servers";

// The status is -1 when no HTTP response came; reloadID holds the Reload-ID header, or "" when it
// is absent.
struct Reply {
  int status = 0;
  std::string body;
  std::string reloadID;
};

class Emulator : public ::testing::Test {
 protected:
  void SetUp() override { start({}); }

  void start(dpemu::Options opts) {
    if (opts.backends.empty()) {
      opts.backends["be1"].push_back(dpemu::parseServer(R"({"name":"s0","address":"10.0.0.9","port":80})").value());
    }
    // onCommit runs on the emulator's threads, so the list is guarded by commitsMu.
    opts.onCommit = [this](const dpemu::Configuration& c) {
      std::lock_guard lock(commitsMu);
      commits.push_back(c);
    };
    emu = std::make_unique<dpemu::Emulator>(std::move(opts));
    auto port = emu->start();
    // An ASSERT inside this void helper returns only from start(), and SetUp or the test goes on
    // after it.
    ASSERT_TRUE(port) << port.error().text();
    http = std::make_unique<httplib::Client>("127.0.0.1", *port);
    // Turning URL encoding off sends targets such as "%2F" or raw query strings to the emulator
    // exactly as they are written.
    http->set_url_encode(false);
  }

  Reply call(const std::string& method, const std::string& target, const std::string& body = "") {
    // Any method other than GET, POST or PUT is sent as DELETE.
    httplib::Result r = method == "GET"    ? http->Get(target.c_str())
                        : method == "POST" ? http->Post(target.c_str(), body, "application/json")
                        : method == "PUT"  ? http->Put(target.c_str(), body, "application/json")
                                           : http->Delete(target.c_str());
    // A transport failure gives status -1 with the error's text as the body.
    if (!r) return Reply{-1, httplib::to_string(r.error()), ""};
    return Reply{r->status, r->body, r->get_header_value("Reload-ID")};
  }

  std::string begin() {
    // Begins a transaction at the emulator's current version, so the request is never stale.
    Reply r = call("POST", kTxns + "?version=" + std::to_string(emu->version()));
    EXPECT_EQ(r.status, 201) << r.body;
    std::smatch m;
    // The id is 36 characters of hex digits and dashes; when none is found, begin() gives "".
    EXPECT_TRUE(std::regex_search(r.body, m, std::regex(R"re("id":"([0-9a-f-]{36})")re"))) << r.body;
    return m.size() > 1 ? m[1].str() : "";
  }

  // Lists the committed servers only, never those staged inside a transaction.
  std::vector<std::string> committedNames(const std::string& backend = "be1") {
    std::vector<std::string> names;
    for (const dpemu::Server& s : emu->servers(backend)) names.push_back(s.name);
    return names;
  }

  std::unique_ptr<dpemu::Emulator> emu;
  std::unique_ptr<httplib::Client> http;
  // Filled on the emulator's threads.
  std::vector<dpemu::Configuration> committed() {
    std::lock_guard lock(commitsMu);
    return commits;
  }
  std::mutex commitsMu;
  std::vector<dpemu::Configuration> commits;
};

TEST_F(Emulator, VersionAndPathsWithOrWithoutTrailingSlash) {
  // The seeded emulator starts at version 1, and the trailing slash is accepted.
  EXPECT_EQ(call("GET", "/v3/services/haproxy/configuration/version").body, "1");
  EXPECT_EQ(call("GET", "/v3/services/haproxy/configuration/version/").body, "1");
  EXPECT_EQ(call("GET", kServers + "/").body, R"([{"name":"s0","address":"10.0.0.9","port":80}])");
  Reply unknown = call("GET", "/v3/services/haproxy/nothing");
  EXPECT_EQ(unknown.status, 404);
  EXPECT_EQ(unknown.body, R"({"code":404,"message":"path /v3/services/haproxy/nothing not found"})");
}

TEST_F(Emulator, TransactionBegunAtAStaleVersionIsRefused) {
  // Version 0 is older than the configuration's version 1.
  Reply stale = call("POST", kTxns + "?version=0");
  EXPECT_EQ(stale.status, 409);
  EXPECT_EQ(stale.body,
            R"({"code":409,"message":"version mismatch: version in configuration file is 1, given version is 0"})");
  // A POST without a version is refused with 400, and neither refusal leaves a transaction open.
  EXPECT_EQ(call("POST", kTxns).status, 400);
  EXPECT_EQ(emu->openTransactions(), 0u);
}

TEST_F(Emulator, StagedChangesShowOnlyInsideTheTransactionUntilCommitted) {
  const std::string id = begin();
  const std::string in = "?transaction_id=" + id;
  Reply added = call("POST", kServers + in, R"({"name":"s1","address":"10.0.0.1","port":81,"backup":"enabled"})");
  EXPECT_EQ(added.status, 202);
  EXPECT_EQ(added.body, R"({"name":"s1","address":"10.0.0.1","port":81,"backup":"enabled"})");
  EXPECT_EQ(call("DELETE", kServers + "/s0" + in).status, 202);

  // Without transaction_id, reads show only the committed state.
  EXPECT_EQ(call("GET", kServers).body, R"([{"name":"s0","address":"10.0.0.9","port":80}])");
  EXPECT_EQ(call("GET", kServers + in).body, R"([{"name":"s1","address":"10.0.0.1","port":81,"backup":"enabled"}])");
  EXPECT_EQ(committedNames(), std::vector<std::string>{"s0"});
  EXPECT_TRUE(committed().empty());

  Reply done = call("PUT", kTxns + "/" + id);
  EXPECT_EQ(done.status, 202);
  // The reply's _version is the one the transaction began at, 1, while the configuration moves on
  // to 2.
  EXPECT_EQ(done.body, R"({"_version":1,"id":")" + id + R"(","status":"success"})");
  EXPECT_FALSE(done.reloadID.empty());
  EXPECT_EQ(emu->version(), 2);
  EXPECT_EQ(committedNames(), std::vector<std::string>{"s1"});
  // The backup member is kept through the commit as a parsed field.
  EXPECT_TRUE(emu->servers("be1")[0].backup);
  const auto commits = committed();
  ASSERT_EQ(commits.size(), 1u);
  EXPECT_EQ(commits[0].version, 2);
  EXPECT_EQ(commits[0].backends.at("be1").size(), 1u);
  EXPECT_EQ(emu->openTransactions(), 0u);
}

TEST_F(Emulator, CommitOutdatesTheOtherTransactionsAtItsVersion) {
  // Both transactions begin at version 1; committing a moves the configuration to 2, so b can no
  // longer be committed.
  const std::string a = begin();
  const std::string b = begin();
  EXPECT_EQ(call("PUT", kTxns + "/" + a).status, 202);
  Reply late = call("PUT", kTxns + "/" + b);
  EXPECT_EQ(late.status, 406);
  EXPECT_EQ(late.body, R"({"code":406,"message":"transaction )" + b + R"( is outdated and cannot be committed"})");
  EXPECT_THAT(call("GET", kTxns + "/" + b).body, HasSubstr(R"("status":"outdated")"));
  // The outdated transaction stays open until it is deleted.
  EXPECT_EQ(emu->openTransactions(), 1u);
  EXPECT_EQ(call("DELETE", kTxns + "/" + b).status, 204);
  EXPECT_EQ(emu->openTransactions(), 0u);
  EXPECT_EQ(emu->version(), 2);
}

TEST_F(Emulator, AbortDropsTheStagedChanges) {
  const std::string id = begin();
  EXPECT_EQ(call("POST", kServers + "?transaction_id=" + id, R"({"name":"s1","address":"10.0.0.1"})").status, 202);
  // A trailing slash is accepted on the transaction path too.
  EXPECT_EQ(call("DELETE", kTxns + "/" + id + "/").status, 204);
  EXPECT_EQ(committedNames(), std::vector<std::string>{"s0"});
  EXPECT_EQ(emu->version(), 1);
  // Once aborted, the transaction's own path gives 404, but using its id as a query parameter
  // gives 400.
  EXPECT_EQ(call("PUT", kTxns + "/" + id).status, 404);
  EXPECT_EQ(call("DELETE", kTxns + "/" + id).status, 404);
  Reply gone = call("POST", kServers + "?transaction_id=" + id, R"({"name":"s2","address":"10.0.0.2"})");
  EXPECT_EQ(gone.status, 400);
  EXPECT_EQ(gone.body, R"({"code":400,"message":"transaction )" + id + R"( does not exist"})");
  EXPECT_EQ(call("GET", kServers + "?transaction_id=" + id).status, 400);
}

TEST_F(Emulator, AtMostTwentyOpenTransactions) {
  std::vector<std::string> ids;
  // Twenty open transactions are the limit, so the twenty-first begin is refused with 429.
  for (int i = 0; i < 20; ++i) ids.push_back(begin());
  Reply over = call("POST", kTxns + "?version=1");
  EXPECT_EQ(over.status, 429);
  EXPECT_THAT(over.body, HasSubstr(R"("code":429)"));
  EXPECT_EQ(emu->openTransactions(), 20u);
  // Deleting one frees a slot, and the begin below must succeed again.
  EXPECT_EQ(call("DELETE", kTxns + "/" + ids[0]).status, 204);
  begin();
}

TEST_F(Emulator, ServerRefusals) {
  const std::string in = "?transaction_id=" + begin();
  struct Case {
    std::string method, target, body;
    int want;
  };
  const Case cases[] = {
      {"POST", kServers + in, R"({"name":"s0","address":"10.0.0.2"})", 409},
      {"PUT", kServers + "/nope" + in, R"({"name":"nope","address":"10.0.0.2"})", 404},
      {"DELETE", kServers + "/nope" + in, "", 404},
      {"POST", kServers + in, "not json", 400},
      {"POST", kServers + in, R"({"name":"s5","address":"10.0.0.2","port":"80"})", 422},
      {"POST", kServers + in, R"({"name":"s5","address":"10.0.0.2","check":"yes"})", 422},
      {"GET", "/v3/services/haproxy/configuration/backends/none/servers" + in, "", 200},
      {"POST", "/v3/services/haproxy/configuration/backends/none/servers" + in, R"({"name":"s1","address":"a"})", 400},
      {"PUT", "/v3/services/haproxy/configuration/backends/none/servers/s1" + in, R"({"name":"s1","address":"a"})",
       404},
      {"DELETE", "/v3/services/haproxy/configuration/backends/none/servers/s1" + in, "", 404},
      {"GET", kServers + "/nope" + in, "", 404},
      {"POST", kServers, R"({"name":"s9","address":"a"})", 400},  // neither version nor transaction
  };
  // Every refusal must also carry the shared error body prefix with its own status code.
  for (const Case& c : cases) {
    Reply r = call(c.method, c.target, c.body);
    EXPECT_EQ(r.status, c.want) << c.method << " " << c.target << ": " << r.body;
    if (r.status >= 400) {
      EXPECT_THAT(r.body, HasSubstr(R"({"code":)" + std::to_string(r.status) + R"(,"message":")"));
    }
  }
  // A backend that does not exist still lists as [] without a transaction.
  EXPECT_EQ(call("GET", "/v3/services/haproxy/configuration/backends/none/servers").body, "[]");
}

// The published server model: name and address required and without white
// space, no members beyond its own; each refused with the validator's body,
// before the transaction or the backend is looked at.
TEST_F(Emulator, ServerModelRefusals) {
  const std::string in = "?transaction_id=" + begin();
  struct Case {
    std::string body;
    std::string want;  // the error body; empty when accepted
  };
  const Case cases[] = {
      {R"({"address":"10.0.0.2"})", R"({"code":602,"message":"name in body is required"})"},
      {R"({"name":"","address":"10.0.0.2"})", R"({"code":602,"message":"name in body is required"})"},
      {R"({"name":"s2"})", R"({"code":602,"message":"address in body is required"})"},
      {R"({"name":"s2","address":""})", R"({"code":602,"message":"address in body is required"})"},
      {R"({"name":"s 2","address":"10.0.0.2"})", R"({"code":605,"message":"name in body should match '^[^\\s]+$'"})"},
      {R"({"name":"s2\t","address":"10.0.0.2"})", R"({"code":605,"message":"name in body should match '^[^\\s]+$'"})"},
      {R"({"name":"s2","address":"\n10.0.0.2"})",
       R"({"code":605,"message":"address in body should match '^[^\\s]+$'"})"},
      // Address before name, as the validator goes.
      {R"({"name":"s 2","address":" "})", R"({"code":605,"message":"address in body should match '^[^\\s]+$'"})"},
      {R"({"name":"s2","address":"10.0.0.2","weight":10,"colour":"red"})",
       R"({"code":616,"message":"data.colour in body is a forbidden property"})"},
      {R"({"name":"s2","address":"10.0.0.2","port":0})",
       R"({"code":609,"message":"port in body should be greater than or equal to 1"})"},
      {R"({"name":"s2","address":"10.0.0.2","port":65536})",
       R"({"code":608,"message":"port in body should be less than or equal to 65535"})"},
      // White space the pattern does not name, and members of the model, in
      // any case, as the API's decoder takes them.
      {R"({"NAME":"s4","Address":"10.0.0.4","Port":80})", ""},
      {R"({"name":"s\u000b2","address":"10.0.0.2"})", ""},
      {R"({"name":"s\u00a02","address":"fe80::1%eth0"})", ""},
      {R"({"name":"s3","address":"10.0.0.3","id":7,"metadata":{"k":1},"weight":10,"maxconn":5,)"
       R"("health_check_port":81,"init-addr":"none","set-proxy-v2-tlv-fmt":{"id":"1","value":"x"},"ws":"h2"})",
       ""},
  };
  // The accepted bodies all use different names, so none of them is refused as a duplicate.
  for (const Case& c : cases) {
    Reply r = call("POST", kServers + in, c.body);
    if (c.want.empty()) {
      EXPECT_EQ(r.status, 202) << c.body << ": " << r.body;
      continue;
    }
    EXPECT_EQ(r.status, 422) << c.body;
    EXPECT_EQ(r.body, c.want) << c.body;
    // The same body is refused before an unknown transaction or backend is noticed.
    EXPECT_EQ(call("PUT", kServers + "/s2?transaction_id=none", c.body).status, 422) << c.body;
    // The same holds for a backend that does not exist.
    EXPECT_EQ(call("POST", "/v3/services/haproxy/configuration/backends/none/servers" + in, c.body).status, 422);
  }
}

TEST_F(Emulator, ChangeOutsideATransactionAppliesAtOnce) {
  // Version 0 is stale, so the change is refused with 409 and nothing is applied.
  EXPECT_EQ(call("POST", kServers + "?version=0", R"({"name":"s1","address":"a"})").status, 409);
  // A change given the current version is committed at once, moving the version to 2 and calling
  // onCommit once.
  Reply r = call("POST", kServers + "?version=1", R"({"name":"s1","address":"a"})");
  EXPECT_EQ(r.status, 202);
  EXPECT_FALSE(r.reloadID.empty());
  EXPECT_EQ(emu->version(), 2);
  EXPECT_EQ(committedNames(), (std::vector<std::string>{"s0", "s1"}));
  EXPECT_EQ(committed().size(), 1u);
}

TEST_F(Emulator, NamesComeFromRawPathSegments) {
  const std::string in = "?transaction_id=" + begin();
  // A name may hold "/" and "?" when it is sent in the body.
  EXPECT_EQ(call("POST", kServers + in, R"({"name":"a/b?c","address":"a"})").status, 202);
  // Percent-escapes in a path segment decode to the name, and a trailing slash is accepted.
  EXPECT_EQ(call("PUT", kServers + "/a%2Fb%3Fc/" + in, R"({"name":"a/b?c","address":"a","port":8})").status, 202);
  EXPECT_EQ(call("GET", kServers + "/a%2Fb%3Fc" + in).body, R"({"name":"a/b?c","address":"a","port":8})");
  // An unescaped "/" splits the name into two segments, so no server matches.
  EXPECT_EQ(call("DELETE", kServers + "/a/b%3Fc" + in).status, 404);
}

TEST_F(Emulator, BasicAuthentication) {
  dpemu::Options o;
  o.user = "admin";
  o.password = "pw";
  // start() replaces both the emulator and the HTTP client, so the new client has no credentials
  // yet.
  start(std::move(o));
  Reply denied = call("GET", "/v3/services/haproxy/configuration/version");
  EXPECT_EQ(denied.status, 401);
  EXPECT_THAT(denied.body, HasSubstr(R"("code":401)"));
  http->set_basic_auth("admin", "wrong");
  EXPECT_EQ(call("GET", "/v3/services/haproxy/configuration/version").status, 401);
  http->set_basic_auth("admin", "pw");
  EXPECT_EQ(call("GET", "/v3/services/haproxy/configuration/version").status, 200);
}

TEST_F(Emulator, RequestLogAndFaults) {
  ASSERT_TRUE(
      emu->inject({.method = "GET", .pathRegex = ".*/version/?", .nth = 2, .times = 2, .status = 503, .body = "busy"}));
  // Status 0 with a delay only holds the PUT back by 20 ms.
  ASSERT_TRUE(emu->inject({.method = "PUT", .pathRegex = ".*", .status = 0, .delay = std::chrono::milliseconds(20)}));
  std::vector<int> statuses;
  for (int i = 0; i < 4; ++i) statuses.push_back(call("GET", "/v3/services/haproxy/configuration/version").status);
  EXPECT_EQ(statuses, (std::vector<int>{200, 503, 503, 200}));
  // cpp-httplib 0.41's client decodes a query and escapes it anew, which keeps
  // "%3D%26" as it is but turns "%2F" into "/".
  EXPECT_EQ(call("PUT", kTxns + "/unknown?x=%3D%26", "{}").status, 404);  // delayed, then the API's own answer

  auto log = emu->requests();
  // The log holds the four GETs, faulted ones included, and the PUT.
  ASSERT_EQ(log.size(), 5u);
  const dpemu::Request& put = log.back();
  EXPECT_EQ(put.method, "PUT");
  EXPECT_EQ(put.target, kTxns + "/unknown?x=%3D%26");
  EXPECT_EQ(put.path, kTxns + "/unknown");
  EXPECT_EQ(put.query, "x=%3D%26");
  EXPECT_EQ(put.body, "{}");
  // Header lookup ignores case.
  EXPECT_EQ(put.header("content-type"), "application/json");
  // The remote port is not exposed as a header, only in its own field.
  EXPECT_EQ(put.header("REMOTE_PORT"), "");
  EXPECT_GT(put.remotePort, 0);

  // A path pattern that is not a valid regex is refused.
  EXPECT_FALSE(emu->inject({.pathRegex = "("}));
}

TEST(EmulatorSeed, Parsing) {
  auto ok = dpemu::parseSeed(
      R"({"backends":{"a":[{"name":"s1","address":"10.0.0.1","port":80,"check":"enabled","inter":2000}],"b":[]}})");
  ASSERT_TRUE(ok) << ok.error().text();
  ASSERT_EQ(ok->size(), 2u);
  const dpemu::Server& s = ok->at("a").at(0);
  // The server's JSON is kept as written, members beyond those parsed included.
  EXPECT_EQ(s.json, R"({"name":"s1","address":"10.0.0.1","port":80,"check":"enabled","inter":2000})");
  EXPECT_EQ(s.address, "10.0.0.1");
  EXPECT_EQ(s.port, 80);
  EXPECT_TRUE(s.check);
  EXPECT_EQ(s.inter, 2000);

  // Refused seeds: a top-level array, backends that are not an object, a backend that is not an
  // array, a server without name or address, a duplicate name, and truncated JSON.
  for (const char* bad : {"[]", R"({"backends":[]})", R"({"backends":{"a":{}}})", R"({"backends":{"a":[{"port":1}]}})",
                          R"({"backends":{"a":[{"name":"s","address":"a"},{"name":"s","address":"a"}]}})", "{"}) {
    EXPECT_FALSE(dpemu::parseSeed(bad)) << bad;
  }
}

// The executable: --help, seeding from a file and options, one log line per
// request, and a clean stop on SIGTERM.
TEST(EmulatorExecutable, ServesWhatItWasSeededWith) {
  std::string help;
  {
    FILE* p = popen(DPEMU_BINARY " --help", "r");
    ASSERT_NE(p, nullptr);
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0) help.append(buf, n);
    EXPECT_EQ(pclose(p), 0);
  }
  EXPECT_THAT(help, HasSubstr("--listen HOST:PORT"));
  EXPECT_THAT(help, HasSubstr("--seed FILE"));

  char dir[] = "/tmp/dpemu-test-XXXXXX";
  // mkdtemp replaces the X's with a unique suffix and creates the directory.
  ASSERT_NE(mkdtemp(dir), nullptr);
  const std::string seed = std::string(dir) + "/seed.json";
  std::ofstream(seed) << R"({"backends":{"be1":[{"name":"s1","address":"127.0.0.1","port":8080}]}})";

  int err[2];
  ASSERT_EQ(pipe(err), 0);
  pid_t pid = fork();
  if (pid == 0) {
    // The child's stderr goes into the pipe, and the parent reads its log lines from there.
    dup2(err[1], 2);
    execl(DPEMU_BINARY, DPEMU_BINARY, "--listen", "127.0.0.1:0", "--seed", seed.c_str(), "--backend", "be2",
          static_cast<char*>(nullptr));
    // Reached only when execl fails.
    _exit(127);
  }
  close(err[1]);
  FILE* logs = fdopen(err[0], "r");
  // Reads one log line of at most 1023 characters, or "" at end of file.
  auto line = [&] {
    char buf[1024];
    return fgets(buf, sizeof buf, logs) != nullptr ? std::string(buf) : std::string();
  };
  std::string first = line();
  std::smatch m;
  // Listening on port 0 lets the system choose, and the first log line reports the port that was
  // chosen.
  ASSERT_TRUE(std::regex_search(first, m, std::regex("listening on http://127.0.0.1:([0-9]+)"))) << first;
  httplib::Client http("127.0.0.1", std::stoi(m[1]));
  auto r = http.Get("/v3/services/haproxy/configuration/backends/be1/servers");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, R"([{"name":"s1","address":"127.0.0.1","port":8080}])");
  r = http.Get("/v3/services/haproxy/configuration/backends/be2/servers");
  ASSERT_TRUE(r);
  // be2 comes only from --backend, and it exists with no servers.
  EXPECT_EQ(r->body, "[]");
  // The next log line is the one for the be1 request.
  EXPECT_THAT(line(), HasSubstr("GET /v3/services/haproxy/configuration/backends/be1/servers 200"));

  kill(pid, SIGTERM);
  int status = 0;
  waitpid(pid, &status, 0);
  // SIGTERM must end the emulator with exit status 0.
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  fclose(logs);
  std::remove(seed.c_str());
  rmdir(dir);
}

}  // namespace
