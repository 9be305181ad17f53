// The HTTP transport: request URLs, headers, authentication, status and
// body handling, error texts, connection reuse and time-outs.

#include "dataplane/client.hpp"

#include <arpa/inet.h>
#include <gmock/gmock.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <functional>
#include <thread>

#include "dataplane/fixture.hpp"
#include "support/ports.hpp"

namespace {

using dataplane::Client;
using dataplane::NewClient;
using dataplane::WithBasicAuth;
using dataplane::WithTimeouts;
using dataplane::WithTxn;
using dataplane::WithVersion;
using dptest::kBackend;
using dptest::kVersionPath;
using ::testing::HasSubstr;
using ::testing::StartsWith;

const std::string kGetVersion = R"(getJSON("/v3/services/haproxy/configuration/version"): )";

class Transport : public dptest::EmulatorTest {
 protected:
  // Makes the nth GET of the configuration version answer with status and body.
  void answerVersion(int status, std::string body, int nth = 1) {
    inject({.method = "GET",
            .pathRegex = ".*/configuration/version/?",
            .nth = nth,
            .status = status,
            .body = std::move(body)});
  }

  std::string versionError(Client& c) {
    auto v = c.ConfigurationVersion(ctx);
    return v ? "no error, version " + std::to_string(*v) : v.error().text();
  }
};

TEST_F(Transport, RequestTargets) {
  struct Case {
    std::string base;
    std::function<void(Client&)> call;
    std::string want;
  };
  const lb::Context ctx;
  auto version = [&](Client& c) { (void)c.ConfigurationVersion(ctx); };
  const Case cases[] = {
      {"/", version, "/v3/services/haproxy/configuration/version/"},
      {"", version, "/v3/services/haproxy/configuration/version/"},
      {"/dp/", version, "/dp/v3/services/haproxy/configuration/version/"},
      {"//dp//api", version, "/dp/api/v3/services/haproxy/configuration/version/"},
      {"/?stale=1#frag", version, "/v3/services/haproxy/configuration/version/"},
      {"/api",
       [&](Client& c) {
         (void)c.BeginTxn(ctx, {WithVersion(7), WithTxn("abc")});
       },
       "/api/v3/services/haproxy/transactions/?transaction_id=abc&version=7"},
      {"",
       [&](Client& c) {
         (void)c.BeginTxn(ctx, {WithVersion(2), WithTxn("a b&c/é"), WithVersion(-1)});
       },
       "/v3/services/haproxy/transactions/?transaction_id=a+b%26c%2F%C3%A9&version=2&version=-1"},
      {"", [&](Client& c) { (void)c.DeleteServer(ctx, kBackend, "a/b c%2F"); },
       "/v3/services/haproxy/configuration/backends/grp--app--8080/servers/a%2Fb%20c%252F/"},
      {"/a%2Fb", [&](Client& c) { (void)c.Servers(ctx, "x y"); },
       "/a%2Fb/v3/services/haproxy/configuration/backends/x%20y/servers/"},
  };
  for (const Case& c : cases) {
    emu.clearRequests();
    Client client = newClient({}, c.base);
    c.call(client);
    EXPECT_EQ(last().target, c.want) << "base " << c.base;
  }
}

TEST_F(Transport, HeadersAndBodiesPerMethod) {
  Client c = newClient();
  auto txn = c.BeginTxn(ctx, {WithVersion(42)});
  ASSERT_TRUE(txn) << txn.error().text();
  ASSERT_TRUE(c.Servers(ctx, kBackend));
  ASSERT_TRUE(c.DeleteServer(ctx, kBackend, "s0", {WithTxn(txn->id)}));
  ASSERT_TRUE(c.CommitTxn(ctx, txn->id));

  auto log = emu.requests();
  ASSERT_EQ(log.size(), 4u);
  for (const dpemu::Request& r : log) {
    const bool withBody = r.method == "POST" || r.method == "PUT";
    EXPECT_EQ(r.header("Accept"), "application/json") << r.method;
    EXPECT_EQ(r.header("Content-Type"), withBody ? "application/json" : "") << r.method;
    EXPECT_EQ(r.body, withBody ? "{}" : "") << r.method;
    EXPECT_EQ(r.header("Authorization"), "") << r.method;
  }
}

TEST_F(Transport, BasicAuthentication) {
  struct Case {
    std::string url;
    std::vector<dataplane::ClientOption> opts;
    std::string want;
  };
  const std::string hostPort = "127.0.0.1:" + std::to_string(emu.port());
  const Case cases[] = {
      {"http://" + hostPort, {WithBasicAuth("", "secret")}, ""},
      {"http://" + hostPort, {WithBasicAuth("u", "")}, "Basic dTo="},
      {"http://" + hostPort, {WithBasicAuth("admin", "pw")}, "Basic YWRtaW46cHc="},
      {"http://" + hostPort, {WithBasicAuth("x", "y"), WithBasicAuth("admin", "pw")}, "Basic YWRtaW46cHc="},
      {"http://admin:pw@" + hostPort, {}, "Basic YWRtaW46cHc="},
  };
  for (const Case& c : cases) {
    emu.clearRequests();
    auto client = NewClient(c.url, c.opts);
    ASSERT_TRUE(client);
    EXPECT_TRUE(client->ConfigurationVersion(ctx));
    EXPECT_EQ(last().header("Authorization"), c.want) << c.url;
  }
}

TEST_F(Transport, FailedAnswers) {
  struct Case {
    int status;
    std::string body;
    std::string want;
  };
  const Case cases[] = {
      {404, "no such resource\n", "status: 404 Not Found: no such resource"},
      {404, "", "status: 404 Not Found"},
      {500, " \t\r\n\v\f", "status: 500 Internal Server Error: "},
      {409, "\u00a0\u3000 {\"code\":409} \u2029\n", "status: 409 Conflict: {\"code\":409}"},
      {500, std::string(70000, 'x'), "status: 500 Internal Server Error: " + std::string(65536, 'x')},
      {500, std::string(65535, 'y') + "  z", "status: 500 Internal Server Error: " + std::string(65535, 'y')},
  };
  Client c = newClient();
  for (const Case& tc : cases) {
    emu.clearFaults();
    answerVersion(tc.status, tc.body);
    const auto failed = c.ConfigurationVersion(ctx);
    ASSERT_FALSE(failed) << tc.status;
    EXPECT_EQ(failed.error().text(), kGetVersion + tc.want) << tc.status;
    EXPECT_EQ(failed.error().kind(), lb::ErrorKind::HttpStatus);
    EXPECT_EQ(failed.error().httpStatus(), tc.status);
  }
}

TEST_F(Transport, SuccessStatusesAndBodies) {
  Client c = newClient();
  for (int status : {200, 202, 299}) {
    emu.clearFaults();
    answerVersion(status, "5");
    auto v = c.ConfigurationVersion(ctx);
    ASSERT_TRUE(v) << status << ": " << v.error().text();
    EXPECT_EQ(*v, 5);
  }

  // A body of exactly 4 MiB is read whole; one byte more and the cut text lacks its value.
  emu.clearFaults();
  answerVersion(200, "7" + std::string((4 << 20) - 1, ' '));
  auto v = c.ConfigurationVersion(ctx);
  ASSERT_TRUE(v) << v.error().text();
  EXPECT_EQ(*v, 7);
  emu.clearFaults();
  answerVersion(200, std::string(4 << 20, ' ') + "7");
  EXPECT_EQ(versionError(c), kGetVersion + "unmarshal: unexpected end of JSON input");

  // An empty success answer has nothing to decode, except for DELETE which reads none.
  emu.clearFaults();
  answerVersion(204, "");
  EXPECT_EQ(versionError(c), kGetVersion + "unmarshal: unexpected end of JSON input");
  inject({.method = "POST", .pathRegex = ".*", .status = 201});
  auto txn = c.BeginTxn(ctx, {WithVersion(42)});
  ASSERT_FALSE(txn);
  EXPECT_EQ(txn.error().text(),
            R"(postJSON("/v3/services/haproxy/transactions"): unmarshal: unexpected end of JSON input)");
  inject({.method = "DELETE", .pathRegex = ".*", .status = 200, .body = "not json"});
  EXPECT_TRUE(c.AbortTxn(ctx, "whatever"));
}

TEST_F(Transport, OneConnectionForARunOfRequests) {
  Client c = newClient();
  // Neither a failed answer nor a success body over the limit costs the connection.
  answerVersion(404, "gone", 2);
  std::string big = "[";
  while (big.size() < (5 << 20)) big += R"({"name":"n"},)";
  big += R"({"name":"n"}])";
  inject({.method = "GET", .pathRegex = ".*/servers/?", .status = 200, .body = big});

  ASSERT_TRUE(c.ConfigurationVersion(ctx));
  EXPECT_FALSE(c.ConfigurationVersion(ctx));
  auto listed = c.Servers(ctx, kBackend);
  ASSERT_FALSE(listed);
  EXPECT_THAT(
      listed.error().text(),
      StartsWith(R"(getJSON("/v3/services/haproxy/configuration/backends/grp--app--8080/servers"): unmarshal: )"));
  auto txn = c.BeginTxn(ctx, {WithVersion(42)});
  ASSERT_TRUE(txn);
  ASSERT_TRUE(c.AddServer(ctx, kBackend, {.address = "10.0.0.1", .name = "s1", .port = 80}, {WithTxn(txn->id)}));
  ASSERT_TRUE(c.CommitTxn(ctx, txn->id));
  ASSERT_TRUE(c.ConfigurationVersion(ctx));

  auto log = emu.requests();
  ASSERT_EQ(log.size(), 7u);
  for (const dpemu::Request& r : log) EXPECT_EQ(r.remotePort, log[0].remotePort) << r.method << " " << r.target;
}

TEST_F(Transport, HungServerHitsTheTimeOut) {
  Client c = newClient({WithTimeouts(std::chrono::seconds(5), std::chrono::milliseconds(300))});
  inject({.method = "GET", .pathRegex = ".*/version/?", .hang = true});
  EXPECT_THAT(versionError(c), StartsWith(kGetVersion + "roundtrip: Get \"" + emu.url() +
                                          "/v3/services/haproxy/configuration/version/\": Operation timed out"));
  // The client recovers on a new connection.
  EXPECT_TRUE(c.ConfigurationVersion(ctx));
}

TEST(TransportFailures, ExchangesThatGetNoAnswer) {
  dptest::clearProxies();
  struct Case {
    std::string url;
    std::string want;
  };
  const std::string target = "/v3/services/haproxy/configuration/version/";
  const Case cases[] = {
      {"http://127.0.0.1:1",
       "Get \"http://127.0.0.1:1" + target + "\": Failed to connect to 127.0.0.1 port 1: Connection refused"},
      {"http://admin:s3cret@127.0.0.1:1/", "Get \"http://admin:xxxxx@127.0.0.1:1" + target +
                                               "\": Failed to connect to 127.0.0.1 port 1: Connection refused"},
      {"dp.example/api", "Get \"dp.example/api" + target + "\": unsupported protocol scheme \"\""},
      {"ftp://127.0.0.1:1", "Get \"ftp://127.0.0.1:1" + target + "\": unsupported protocol scheme \"ftp\""},
      {"http://", "Get \"http://" + target + "\": http: no Host in request URL"},
      // The parser reads "1" as the port and the rest of the password as the
      // path; the text hides what an operator meant as the password.
      {"http://127.0.0.1:1/s3cret@dp/",
       "Get \"http://127.0.0.1:xxxxx@dp" + target + "\": Failed to connect to 127.0.0.1 port 1: Connection refused"},
  };
  for (const Case& c : cases) {
    auto client = NewClient(c.url);
    ASSERT_TRUE(client) << c.url;
    auto v = client->ConfigurationVersion(lb::Context{});
    ASSERT_FALSE(v) << c.url;
    EXPECT_EQ(dptest::refusalInOneWording(v.error().text()), kGetVersion + "roundtrip: " + c.want);
    EXPECT_THAT(v.error().text(), ::testing::Not(HasSubstr("s3cret")));
    const bool refused = c.want.ends_with("Connection refused");
    EXPECT_EQ(v.error().kind(), refused ? lb::ErrorKind::Unreachable : lb::ErrorKind::Other) << c.url;
    EXPECT_EQ(v.error().httpStatus(), std::nullopt);
  }
}

TEST(TransportFailures, UnparsableBaseURLs) {
  struct Case {
    std::string url;
    std::string want;
  };
  const Case cases[] = {
      {"http://[::1", R"(parse "http://[::1": missing ']' in host)"},
      {"http://admin:s3cret@dp:port99/", R"(parse "http://admin:xxxxx@dp:port99/": invalid port ":port99" after host)"},
      {":5555", R"(parse ":5555": missing protocol scheme)"},
      {"127.0.0.1:5555", R"(parse "127.0.0.1:5555": first path segment in URL cannot contain colon)"},
      {"http://dp/%zz", R"(parse "http://dp/%zz": invalid URL escape "%zz")"},
      {"http://dp/\n", R"(parse "http://dp/\n": net/url: invalid control character in URL)"},
      {"http://d p/", R"(parse "http://d p/": invalid character " " in host name)"},
      {"http://dp/#%zz", R"(parse "http://dp/#%zz": invalid URL escape "%zz")"},
      // A password holding "/", "?" or "#" ends the authority early: the
      // parser then takes its first part for a port, and the text hides it.
      {"http://admin:s3/cret@dp:5555/", R"(parse "http://admin:xxxxx@dp:5555/": invalid port ":xxxxx" after host)"},
      {"http://admin:s3?cret@dp/", R"(parse "http://admin:xxxxx@dp/": invalid port ":xxxxx" after host)"},
      {"http://admin:s3#cret@dp/", R"(parse "http://admin:xxxxx@dp/": invalid port ":xxxxx" after host)"},
      {"http://admin:s3 cret@dp/", R"(parse "http://admin:xxxxx@dp/": net/url: invalid userinfo)"},
      {"http://admin:s3%zzcret@dp/", R"(parse "http://admin:xxxxx@dp/": invalid URL escape "xxxxx")"},
  };
  for (const Case& c : cases) {
    auto client = NewClient(c.url, {WithBasicAuth("u", "p")});
    ASSERT_FALSE(client) << c.url;
    EXPECT_EQ(client.error().text(), "dataplane.NewClient: " + c.want);
    EXPECT_THAT(client.error().text(), ::testing::Not(HasSubstr("s3")));
  }
}

// A server that answers every connection with fixed bytes and closes it:
// for answers that break off after their headers.
class CannedServer {
 public:
  explicit CannedServer(std::string answer) : answer_(std::move(answer)) {
    const lb::Result<testsupport::Listener> listener = testsupport::listenOnLoopback(0, 8);
    if (!listener) {
      ADD_FAILURE() << listener.error().text();
      return;
    }
    fd_ = listener->fd;
    port_ = listener->port;
    thread_ = std::thread([this] { serve(); });
  }
  ~CannedServer() {
    shutdown(fd_, SHUT_RDWR);
    close(fd_);
    if (thread_.joinable()) thread_.join();
  }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }

 private:
  void serve() {
    for (;;) {
      int conn = accept(fd_, nullptr, nullptr);
      if (conn < 0) return;
      std::string request;
      char buf[4096];
      while (request.find("\r\n\r\n") == std::string::npos) {
        ssize_t n = read(conn, buf, sizeof buf);
        if (n <= 0) break;
        request.append(buf, static_cast<size_t>(n));
      }
      (void)!write(conn, answer_.data(), answer_.size());
      close(conn);
    }
  }
  std::string answer_;
  int fd_ = -1;
  int port_ = 0;
  std::thread thread_;
};

// The reason phrase in an error is the server's own, word for word: 300 is
// a final answer whatever the phrase, and an unusual phrase is kept.
TEST(TransportFailures, FailedAnswerShowsTheServersReasonPhrase) {
  dptest::clearProxies();
  for (const std::string statusLine : {"300 Multiple Choices", "300 Multiple Choice", "404 Gone Fishing"}) {
    CannedServer srv("HTTP/1.1 " + statusLine + "\r\nContent-Length: 0\r\n\r\n");
    auto v = NewClient(srv.url())->ConfigurationVersion(lb::Context{});
    ASSERT_FALSE(v);
    EXPECT_EQ(v.error().text(), kGetVersion + "status: " + statusLine);
  }
}

TEST(TransportFailures, AnswerBreaksOffAfterItsHeaders) {
  dptest::clearProxies();
  {
    CannedServer srv("HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n12");
    auto v = NewClient(srv.url())->ConfigurationVersion(lb::Context{});
    ASSERT_FALSE(v);
    // The cause is libcurl's own text, which its versions word differently
    // ("transfer closed with 98 bytes remaining to read", "end of response
    // with 98 bytes missing").
    EXPECT_THAT(v.error().text(), StartsWith(kGetVersion + "read: "));
    EXPECT_THAT(v.error().text(), HasSubstr(" 98 bytes "));
  }
  {
    // A failed answer whose body cannot be read shows the status alone.
    CannedServer srv("HTTP/1.1 503 Service Unavailable\r\nContent-Length: 100\r\n\r\nbusy");
    auto v = NewClient(srv.url())->ConfigurationVersion(lb::Context{});
    ASSERT_FALSE(v);
    EXPECT_EQ(v.error().text(), kGetVersion + "status: 503 Service Unavailable");
  }
  {
    CannedServer srv("HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n12");
    EXPECT_TRUE(NewClient(srv.url())->AbortTxn(lb::Context{}, "t1"));
  }
}

}  // namespace
