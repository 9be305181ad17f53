// Proxy selection: the choice per URL from the proxy variables, and real
// requests past a recording stand-in proxy.

#include "dataplane/proxy.hpp"

#include <gmock/gmock.h>

#include <map>

#include "dataplane/fixture.hpp"
#include "support/fake_proxy.hpp"

namespace {

using dataplane::ProxyConfig;
using Env = std::map<std::string, std::string>;
using namespace std::chrono_literals;

ProxyConfig::Getenv lookup(const Env& env) {
  return [&env](const char* name) -> const char* {
    auto it = env.find(name);
    return it == env.end() ? nullptr : it->second.c_str();
  };
}

std::string proxyFor(const Env& env, const std::string& url) {
  const ProxyConfig config = ProxyConfig::fromEnvironment(lookup(env));
  auto target = dataplane::parseURL(url);
  if (!target) return "bad URL";
  auto proxy = config.proxyFor(*target);
  return proxy ? *proxy : "error: " + proxy.error().text();
}

TEST(ProxySelection, VariablesPerScheme) {
  struct Case {
    Env env;
    std::string url;
    std::string want;
  };
  const Case cases[] = {
      {{}, "http://dp.example/", ""},
      {{{"http_proxy", "http://p:3128"}}, "http://dp.example:5555/", "http://p:3128"},
      {{{"http_proxy", "http://p:3128"}}, "https://dp.example/", ""},
      {{{"https_proxy", "https://p"}}, "https://dp.example/", "https://p:443"},
      {{{"HTTPS_PROXY", "p:8443"}}, "https://dp.example/", "http://p:8443"},
      {{{"https_proxy", "http://p:1"}}, "http://dp.example/", ""},
      {{{"HTTP_PROXY", "http://upper:1"}, {"http_proxy", "http://lower:2"}}, "http://dp.example/", "http://upper:1"},
      {{{"HTTP_PROXY", ""}, {"http_proxy", "http://lower:2"}}, "http://dp.example/", "http://lower:2"},
      {{{"http_proxy", "p"}}, "http://dp.example/", "http://p:80"},
      {{{"http_proxy", "10.0.0.1:3128"}}, "http://dp.example/", "http://10.0.0.1:3128"},
      {{{"http_proxy", "http://[2001:db8::1]:3128"}}, "http://dp.example/", "http://[2001:db8::1]:3128"},
      {{{"http_proxy", "http://user:pw@p:3128"}}, "http://dp.example/", "http://user:pw@p:3128"},
      {{{"http_proxy", "socks5://p"}}, "http://dp.example/", "socks5h://p:1080"},
      {{{"ALL_PROXY", "http://p:1"}, {"all_proxy", "http://p:1"}}, "http://dp.example/", ""},
      {{{"grpc_proxy", "http://p:1"}}, "http://dp.example/", ""},
      // A CGI environment may carry HTTP_PROXY from a request header.
      {{{"http_proxy", "http://p:1"}, {"REQUEST_METHOD", "GET"}},
       "http://dp.example/",
       "error: refusing to use HTTP_PROXY value in CGI environment"},
      {{{"https_proxy", "http://p:1"}, {"REQUEST_METHOD", "GET"}}, "https://dp.example/", "http://p:1"},
  };
  for (const Case& c : cases) {
    std::string env;
    for (const auto& [k, v] : c.env) env += k + "=" + v + " ";
    EXPECT_EQ(proxyFor(c.env, c.url), c.want) << env << c.url;
  }
}

TEST(ProxySelection, LoopbackAndNoProxy) {
  struct Case {
    std::string noProxy;
    std::string url;
    bool proxied;
  };
  const Case cases[] = {
      {"", "http://127.0.0.1:5555/", false},
      {"", "http://127.8.9.10/", false},
      {"", "http://[::1]:5555/", false},
      {"", "http://[::ffff:127.0.0.1]/", false},
      {"", "http://localhost:5555/", false},
      {"", "http://LOCALHOST/", true},  // the name is compared as written
      {"", "http://128.0.0.1/", true},
      {"", "http://[::2]/", true},
      {"dp.example", "http://dp.example/", false},
      {"dp.example", "http://a.dp.example/", false},
      {"dp.example", "http://xdp.example/", true},
      {".example", "http://dp.example/", false},
      {".example", "http://example/", true},
      {"*.example", "http://a.b.example/", false},
      {"  DP.Example , other", "http://dp.example/", false},
      {"\u00a0dp.example\u3000,other", "http://dp.example/", false},  // Unicode white space is trimmed too
      // An address with a zone is no address to the rules: it matches only as written.
      {"fe80::1%eth0", "http://[fe80::1%25eth0]/", false},
      {"fe80::1", "http://[fe80::1%25eth0]/", true},
      {"fe80::1", "http://[fe80::1]/", false},
      {"dp.example:8080", "http://dp.example:8080/", false},
      {"dp.example:8080", "http://dp.example/", true},
      {"dp.example:80", "http://dp.example/", false},
      {"10.0.0.0/8", "http://10.1.2.3/", false},
      {"10.0.0.0/8", "http://11.0.0.1/", true},
      {"10.0.0.0/8", "http://[::ffff:10.0.0.1]/", false},
      {"::/0", "http://10.0.0.1/", true},  // an IPv6 block holds no IPv4 address
      {"2001:db8::/32", "http://[2001:db8:1::5]/", false},
      {"10.1.2.3", "http://10.1.2.3:99/", false},
      {"10.1.2.3:80", "http://10.1.2.3:99/", true},
      {"[2001:db8::1]:80", "http://[2001:db8::1]/", false},
      {"*", "http://anything.example/", false},
      {"a.example,*", "http://b.example/", false},
      {",,", "http://dp.example/", true},
  };
  for (const Case& c : cases) {
    const Env env{{"http_proxy", "http://p:3128"}, {"no_proxy", c.noProxy}};
    EXPECT_EQ(proxyFor(env, c.url), c.proxied ? "http://p:3128" : "") << "no_proxy=" << c.noProxy << " " << c.url;
  }
  EXPECT_EQ(proxyFor({{"http_proxy", "http://p:3128"}, {"NO_PROXY", "dp.example"}, {"no_proxy", "other"}},
                     "http://dp.example/"),
            "");
}

// Sets variables for the life of the object (the client reads them when it is made).
class ScopedEnv {
 public:
  explicit ScopedEnv(const Env& env) : env_(env) {
    for (const auto& [k, v] : env) setenv(k.c_str(), v.c_str(), 1);
  }
  ~ScopedEnv() {
    for (const auto& [k, v] : env_) unsetenv(k.c_str());
  }

 private:
  Env env_;
};

class ProxiedRequests : public dptest::EmulatorTest {};

TEST_F(ProxiedRequests, LoopbackGoesDirectWhateverTheVariables) {
  testsupport::FakeProxy proxy;
  // libcurl on its own would send these through all_proxy or http_proxy.
  ScopedEnv env({{"http_proxy", proxy.url()},
                 {"HTTP_PROXY", proxy.url()},
                 {"https_proxy", proxy.url()},
                 {"all_proxy", proxy.url()},
                 {"ALL_PROXY", proxy.url()}});
  for (const std::string host : {"127.0.0.1", "localhost"}) {
    auto c = dataplane::NewClient("http://" + host + ":" + std::to_string(emu.port()));
    ASSERT_TRUE(c);
    auto v = c->ConfigurationVersion(ctx);
    ASSERT_TRUE(v) << host << ": " << v.error().text();
    EXPECT_EQ(*v, 42);
  }
  EXPECT_THAT(proxy.requests(), ::testing::IsEmpty());
}

TEST_F(ProxiedRequests, OtherHostsGoThroughTheProxy) {
  // The stand-in answers as the API would; nothing leaves the machine.
  testsupport::FakeProxy proxy("HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\n42");
  ScopedEnv env({{"http_proxy", proxy.url()}, {"https_proxy", proxy.url()}, {"no_proxy", "skip.invalid"}});
  auto c = dataplane::NewClient("http://dp.invalid:5555/");
  ASSERT_TRUE(c);
  auto v = c->ConfigurationVersion(ctx);
  ASSERT_TRUE(v) << v.error().text();
  EXPECT_EQ(*v, 42);
  auto s = dataplane::NewClient("https://dp.invalid/");
  ASSERT_TRUE(s);
  EXPECT_FALSE(s->ConfigurationVersion(ctx));
  ASSERT_TRUE(proxy.waitForRequests(2, 5s));
  EXPECT_THAT(proxy.requests(),
              ::testing::ElementsAre("GET http://dp.invalid:5555/v3/services/haproxy/configuration/version/ HTTP/1.1",
                                     "CONNECT dp.invalid:443 HTTP/1.1"));
}

TEST_F(ProxiedRequests, EachRedirectHopChoosesAgain) {
  testsupport::FakeProxy proxy("HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\n42");
  ScopedEnv env({{"http_proxy", proxy.url()}});
  inject({.method = "GET", .pathRegex = ".*", .status = 302, .headers = {{"Location", "http://dp.invalid/next"}}});
  auto c = dataplane::NewClient(emu.url());
  ASSERT_TRUE(c);
  auto v = c->ConfigurationVersion(ctx);
  ASSERT_TRUE(v) << v.error().text();
  EXPECT_EQ(emu.requests().size(), 1u);
  EXPECT_THAT(proxy.requests(), ::testing::ElementsAre("GET http://dp.invalid/next HTTP/1.1"));
}

// A proxy (or anyone on the way to it) answers CONNECT for itself: whatever
// it says is a failure to reach the API, never the API's answer and never a
// redirect to follow, and the API's credentials never reach it.
TEST_F(ProxiedRequests, TheProxysAnswerToConnectIsNotTheAPIs) {
  struct Case {
    std::string answer;
    std::string status;
  };
  const Case cases[] = {
      {"HTTP/1.1 302 Found\r\nLocation: http://dp.invalid:443/v3/services/haproxy/configuration/version/\r\n"
       "Content-Length: 0\r\n\r\n",
       "302"},
      {"HTTP/1.1 501 Not Implemented\r\nContent-Length: 4\r\n\r\nnope", "501"},
      {"HTTP/1.1 407 Proxy Authentication Required\r\nContent-Length: 0\r\n\r\n", "407"},
  };
  for (const Case& c : cases) {
    testsupport::FakeProxy proxy(c.answer);
    ScopedEnv env({{"http_proxy", proxy.url()}, {"https_proxy", proxy.url()}});
    auto client = dataplane::NewClient("https://dp.invalid/", {dataplane::WithBasicAuth("admin", "secret")});
    ASSERT_TRUE(client);
    auto v = client->ConfigurationVersion(ctx);
    ASSERT_FALSE(v) << c.status;
    const std::string text = v.error().text();
    EXPECT_THAT(text, ::testing::StartsWith(R"(getJSON("/v3/services/haproxy/configuration/version"): roundtrip: )"
                                            R"(Get "https://dp.invalid/v3/services/haproxy/configuration/version/": )"))
        << c.status;
    EXPECT_THAT(text, ::testing::HasSubstr(c.status));
    EXPECT_THAT(text, ::testing::Not(::testing::HasSubstr("status: ")));
    EXPECT_THAT(proxy.requests(), ::testing::ElementsAre("CONNECT dp.invalid:443 HTTP/1.1")) << c.status;
    for (const std::string& head : proxy.heads())
      EXPECT_THAT(head, ::testing::Not(::testing::HasSubstr("Authorization")));
  }
}

TEST(RedirectCredentials, StayOnTheFirstHostAndPortAndNeverLeaveHttps) {
  struct Case {
    std::string first, from, to;
    bool follow;
  };
  const Case cases[] = {
      {"http://dp:5555/", "http://dp:5555/", "http://dp:5555/a", true},
      {"https://dp/", "https://dp/", "https://dp:443/a", true},
      {"http://dp:5555/", "http://dp:5555/", "https://dp:5555/a", true},
      {"https://dp:5555/", "https://dp:5555/", "http://dp:5555/a", false},
      {"https://dp:443/", "https://dp:443/", "http://dp:443/a", false},
      {"http://dp:5555/", "http://dp:5555/", "http://dp:5556/a", false},
      {"http://dp:5555/", "http://other:5555/", "http://dp:5555/a", true},
  };
  for (const Case& c : cases) {
    auto first = dataplane::parseURL(c.first);
    auto from = dataplane::parseURL(c.from);
    auto to = dataplane::parseURL(c.to);
    ASSERT_TRUE(first && from && to);
    EXPECT_EQ(dataplane::credentialsFollow(*first, *from, *to), c.follow) << c.from << " -> " << c.to;
  }
}

}  // namespace
