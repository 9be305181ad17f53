// Redirects, followed by the client itself: which statuses, which method and
// body go on, where credentials go, and how a chain fails.

#include <gmock/gmock.h>

#include <functional>

#include "dataplane/fixture.hpp"

namespace {

using dataplane::Client;
using dataplane::WithBasicAuth;
using dataplane::WithVersion;
using ::testing::HasSubstr;
using ::testing::Not;

// As a Location this target points a redirect back at the version resource, so one fault can
// answer every hop of a chain; error texts name the same path without its trailing slash.
const std::string kVersionTarget = "/v3/services/haproxy/configuration/version/";

class Redirects : public dptest::EmulatorTest {
 protected:
  // The first request with this method answers with status and Location.
  void redirect(const std::string& method, int status, const std::string& location, int times = 1,
                const std::string& pathRegex = ".*") {
    // times counts the matching requests that get this answer; ChainsThatFail passes 0 where it
    // expects hops to go on until the client stops after 10 redirects.
    inject({.method = method,
            .pathRegex = pathRegex,
            .times = times,
            .status = status,
            .headers = {{"Location", location}}});
  }

  // Returning "no error" on success lets a success and each failure text be compared by one
  // EXPECT_EQ.
  std::string failure(const lb::Result<void>& r) { return r ? "no error" : r.error().text(); }
  std::string failure(const lb::Result<int64_t>& r) { return r ? "no error" : r.error().text(); }

  // Absolute Locations built on this authority count as the same host and port, and it forms the
  // expected Referer.
  std::string hostPort() const { return "127.0.0.1:" + std::to_string(emu.port()); }
};

// Eight statuses times four operations gives 32 runs on one client, each run's first request
// redirected once to a path with a query.
TEST_F(Redirects, StatusesAndMethods) {
  struct Op {
    std::string method;
    std::function<void(Client&)> call;
    std::string body;
  };
  const Op ops[] = {
      {"GET", [&](Client& c) { (void)c.ConfigurationVersion(ctx); }, ""},
      {"POST", [&](Client& c) { (void)c.BeginTxn(ctx, {WithVersion(42)}); }, "{}"},
      {"PUT", [&](Client& c) { (void)c.CommitTxn(ctx, "t1"); }, "{}"},
      {"DELETE", [&](Client& c) { (void)c.AbortTxn(ctx, "t1"); }, ""},
  };
  struct Case {
    int status;
    bool followed;
    bool keepsMethod;  // and body
  };
  // 300, 304 and 305 are final, leaving one request; 301, 302 and 303 turn any method into a GET
  // without body, so a PUT answered 301 goes on as GET with body ""; 307 and 308 resend method and
  // body unchanged.
  const Case cases[] = {
      {300, false, false}, {301, true, false}, {302, true, false},  {303, true, false},
      {307, true, true},   {308, true, true},  {304, false, false}, {305, false, false},
  };
  // One client for all runs; each follow-up must ride its first request's connection.
  Client c = newClient({WithBasicAuth("admin", "pw")});
  for (const Case& k : cases) {
    for (const Op& op : ops) {
      emu.clearFaults();
      emu.clearRequests();
      redirect(op.method, k.status, "/moved/here?x=1");
      op.call(c);
      const auto log = emu.requests();
      const std::string what = op.method + " answered " + std::to_string(k.status);
      ASSERT_EQ(log.size(), k.followed ? 2u : 1u) << what;
      if (!k.followed) continue;
      const dpemu::Request& next = log[1];
      EXPECT_EQ(next.target, "/moved/here?x=1") << what;
      EXPECT_EQ(next.method, k.keepsMethod ? op.method : "GET") << what;
      EXPECT_EQ(next.body, k.keepsMethod ? op.body : "") << what;
      // The first request's headers go on, credentials included on the same host.
      EXPECT_EQ(next.header("Accept"), "application/json") << what;
      // Compared with the first request's value rather than a literal, so it holds for ops with
      // and without a body.
      EXPECT_EQ(next.header("Content-Type"), log[0].header("Content-Type")) << what;
      // This is the value the first request carries, kept because a relative Location stays on the
      // same host and port.
      EXPECT_EQ(next.header("Authorization"), "Basic YWRtaW46cHc=") << what;
      EXPECT_EQ(next.header("Referer"), "http://" + hostPort() + log[0].target) << what;
      EXPECT_EQ(next.remotePort, log[0].remotePort) << what << ": the connection is reused";
    }
  }
}

// Two redirects in a row: the second sees what the first made of the request.
TEST_F(Redirects, ADroppedBodyStaysDropped) {
  // The third request is the one that reaches /b/: with 307 then 302 the POST and "{}" go on to
  // /a/ and then become a GET without body; with 302 then 307 the GET made by 302 is resent as
  // GET, its body still empty.
  struct Case {
    int first, second;
    std::string method;  // of the third request
    std::string body;
  };
  const Case cases[] = {
      {302, 307, "GET", ""}, {303, 308, "GET", ""},    {301, 302, "GET", ""},
      {307, 302, "GET", ""}, {307, 308, "POST", "{}"},
  };
  Client c = newClient();
  for (const Case& k : cases) {
    const std::string what = "POST, " + std::to_string(k.first) + ", " + std::to_string(k.second);
    emu.clearFaults();
    emu.clearRequests();
    // The first fault matches only a POST; the second has no method, so it answers whichever form
    // the first hop left, and /b/ matches neither.
    inject({.method = "POST", .pathRegex = ".*/transactions/?", .status = k.first, .headers = {{"Location", "/a/"}}});
    inject({.pathRegex = "/a/?", .status = k.second, .headers = {{"Location", "/b/"}}});
    (void)c.BeginTxn(ctx, {WithVersion(42)});
    const auto log = emu.requests();
    ASSERT_EQ(log.size(), 3u) << what;
    EXPECT_EQ(log[2].target, "/b/") << what;
    EXPECT_EQ(log[2].method, k.method) << what;
    EXPECT_EQ(log[2].body, k.body) << what;
    // The header is "2" when "{}" survives, and absent once the body is dropped.
    EXPECT_EQ(log[2].header("Content-Length"), k.body.empty() ? "" : std::to_string(k.body.size())) << what;
  }
}

// The 302 is not followed: its status line and body become the error, after one request.
TEST_F(Redirects, AnswerWithoutLocationIsFinal) {
  Client c = newClient();
  inject({.method = "GET", .pathRegex = ".*", .status = 302, .body = "nowhere"});
  EXPECT_EQ(failure(c.ConfigurationVersion(ctx)),
            R"(getJSON("/v3/services/haproxy/configuration/version"): status: 302 Found: nowhere)");
  EXPECT_EQ(emu.requests().size(), 1u);
}

TEST_F(Redirects, CredentialsStayWithTheFirstHostAndPort) {
  dpemu::Emulator other;
  ASSERT_TRUE(other.start());
  struct Case {
    std::string name;
    std::vector<std::string> locations;  // one redirect per hop
    std::vector<std::string> auth;       // Authorization of each request after the first
  };
  const std::string self = "http://" + hostPort();
  // The same server and port named as localhost count as another host, so credentials drop.
  const std::string local = "http://localhost:" + std::to_string(emu.port());
  const std::string otherPort = other.url();
  // Credentials dropped on the hop to localhost stay dropped when the chain returns to self.
  const Case cases[] = {
      {"same host and port", {self + "/a/"}, {"Basic YWRtaW46cHc="}},
      {"another host name", {local + "/a/"}, {""}},
      {"and back again", {local + "/a/", self + "/b/"}, {"", ""}},
      {"credentials of the Location",
       {"http://u:p2@localhost:" + std::to_string(emu.port()) + "/a/"},
       {"Basic dTpwMg=="}},
  };
  for (const Case& k : cases) {
    emu.clearFaults();
    emu.clearRequests();
    // The first 302 answers the version request, each later one the request to /a/.
    for (size_t i = 0; i < k.locations.size(); ++i) {
      inject({.method = "GET",
              .pathRegex = i == 0 ? ".*/version/?" : "/a/?",
              .status = 302,
              .headers = {{"Location", k.locations[i]}}});
    }
    Client c = newClient({WithBasicAuth("admin", "pw")});
    (void)c.ConfigurationVersion(ctx);
    const auto log = emu.requests();
    ASSERT_EQ(log.size(), k.auth.size() + 1) << k.name;
    EXPECT_EQ(log[0].header("Authorization"), "Basic YWRtaW46cHc=") << k.name;
    for (size_t i = 0; i < k.auth.size(); ++i) EXPECT_EQ(log[i + 1].header("Authorization"), k.auth[i]) << k.name;
  }
  // Another port of the same host is another server.
  emu.clearFaults();
  redirect("GET", 307, otherPort + kVersionTarget);
  Client c = newClient({WithBasicAuth("admin", "pw")});
  // This succeeds only if the other emulator answered, and that emulator must see no
  // Authorization.
  ASSERT_TRUE(c.ConfigurationVersion(ctx));
  ASSERT_EQ(other.requests().size(), 1u);
  EXPECT_EQ(other.requests()[0].header("Authorization"), "");
}

TEST_F(Redirects, ChainsThatFail) {
  const std::string get = R"(getJSON("/v3/services/haproxy/configuration/version"): roundtrip: )";
  const std::string self = "http://" + hostPort();
  struct Case {
    std::string location;
    int times;
    std::string want;
    size_t requests;
  };
  // times 9 yields ten requests, the last answered normally; times 10 makes the tenth answer a
  // redirect that is not followed. The password of a Location shows as xxxxx. An unparsable
  // Location appears only in the reason; the ftp and port 1 Locations fail without another request
  // to the emulator.
  const Case cases[] = {
      // Nine redirects are followed; the tenth redirect answer ends the chain,
      // named by its Location as written.
      {kVersionTarget, 9, "no error", 10},
      {kVersionTarget, 10, get + R"(Get "/v3/services/haproxy/configuration/version/": stopped after 10 redirects)",
       10},
      {"http://u:s3cret@" + hostPort() + kVersionTarget, 0,
       get + "Get \"http://u:xxxxx@" + hostPort() + kVersionTarget + "\": stopped after 10 redirects", 10},
      {"http://[::1", 1,
       get + "Get \"" + self + kVersionTarget +
           R"(": failed to parse Location header "http://[::1": parse "http://[::1": missing ']' in host)",
       1},
      {"ftp://127.0.0.1:1/x", 1, get + R"(Get "ftp://127.0.0.1:1/x": unsupported protocol scheme "ftp")", 1},
      {"http://127.0.0.1:1/x", 1,
       get + R"(Get "http://127.0.0.1:1/x": Failed to connect to 127.0.0.1 port 1: Connection refused)", 1},
  };
  for (const Case& k : cases) {
    emu.clearFaults();
    emu.clearRequests();
    redirect("GET", 302, k.location, k.times);
    Client c = newClient();
    EXPECT_EQ(dptest::refusalInOneWording(failure(c.ConfigurationVersion(ctx))), k.want) << k.location;
    EXPECT_EQ(emu.requests().size(), k.requests) << k.location;
  }
  // The error names the first request's method, whatever the chain turned it into.
  emu.clearFaults();
  // 303 turns the POST into a GET, which the second fault redirects to the same path until the
  // client stops; the error still says Post.
  redirect("POST", 303, kVersionTarget);
  redirect("GET", 302, kVersionTarget, 0);
  Client c = newClient();
  auto txn = c.BeginTxn(ctx, {WithVersion(42)});
  ASSERT_FALSE(txn);
  EXPECT_EQ(txn.error().text(), R"(postJSON("/v3/services/haproxy/transactions"): roundtrip: Post ")" + kVersionTarget +
                                    "\": stopped after 10 redirects");
}

// Each Location resolves against "/v3/services/haproxy/configuration/version/": "../x/./y" leaves
// version/ and drops the ".", ".." above the root stays at "/", "//host:port/c" keeps only its
// path, and a bare query keeps the path.
TEST_F(Redirects, RelativeLocations) {
  struct Case {
    std::string location;
    std::string target;
  };
  const Case cases[] = {
      {"other", "/v3/services/haproxy/configuration/version/other"},
      {"../x/./y", "/v3/services/haproxy/configuration/x/y"},
      {"/a/../../b?q=%20", "/b?q=%20"},
      {"//" + hostPort() + "/c", "/c"},
      {"?only=query", "/v3/services/haproxy/configuration/version/?only=query"},
  };
  for (const Case& k : cases) {
    emu.clearFaults();
    emu.clearRequests();
    redirect("GET", 301, k.location);
    Client c = newClient();
    (void)c.ConfigurationVersion(ctx);
    const auto log = emu.requests();
    ASSERT_EQ(log.size(), 2u) << k.location;
    EXPECT_EQ(log[1].target, k.target) << k.location;
  }
}

}  // namespace
