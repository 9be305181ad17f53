// A minute of a daemon that cannot reach etcd, as a misconfigured host runs
// for days: the log holds the outage warnings and little else at warn, and
// the endpoint sees attempts that back off instead of one a second.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <iostream>
#include <memory>
#include <sstream>
#include <thread>

#include "support/etcd_server.hpp"
#include "support/gtest_result.hpp"
#include "support/ports.hpp"
#include "support/process.hpp"
#include "support/temp_dir.hpp"
#include "support/test_pki.hpp"
#include "system/harness.hpp"
#include "system/tcp_relay.hpp"

namespace systest {
namespace {

using namespace std::chrono_literals;
using ::testing::AllOf;
using ::testing::HasSubstr;
using ::testing::Le;
using testsupport::TestPki;

std::vector<std::string> linesOf(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

TEST(EtcdUnreachable, AMinuteOfFailedAttemptsBacksOffAndWritesAFewWarnings) {
  const testsupport::TempDir dir("lbsyncd-unreachable");
  TestPki pki(dir.path());
  ASSERT_TRUE(testsupport::succeeded(pki.makeCa("ca")));
  ASSERT_TRUE(testsupport::succeeded(pki.issue("server", "ca", TestPki::Use::Server)));
  auto etcd = testsupport::valueOrFail(testsupport::EtcdServer::start(
      {}, testsupport::EtcdServer::Tls{
              .certFile = pki.cert("server"), .keyFile = pki.key("server"), .clientCaFile = pki.cert("ca")}));
  ASSERT_TRUE(etcd);
  const int etcdPort = std::stoi(etcd->endpoint().substr(etcd->endpoint().rfind(':') + 1));
  const int closedPort = testsupport::freePort();

  struct Case {
    std::string what;
    std::unique_ptr<TcpRelay> relay;  // counts the attempts; none for a port nobody listens on
    std::string scheme;
    std::vector<std::string> env;
    std::vector<std::string> causes;  // the outage warning names one of them (any, when empty)
    std::unique_ptr<Daemon> daemon{};
    std::string endpoint{};
  };
  Case cases[] = {
      // The host does not trust the private CA of etcd's certificate.
      {"untrusted server certificate",
       std::make_unique<TcpRelay>(etcdPort),
       "https://",
       {},
       {"certificate verify failed"}},
      // etcd wants a client certificate and gets none (etcd 3.4 calls it a
      // bad certificate, 3.5 a required one).
      {"no client certificate",
       std::make_unique<TcpRelay>(etcdPort),
       "https://",
       {"ETCD_CACERT=" + pki.cert("ca")},
       {"sslv3 alert bad certificate", "tlsv13 alert certificate required"}},
      // Every connection is closed at once, as by a proxy in front of a
      // member that is down ("Socket closed", or a reset, as it comes).
      {"connection closed at once", std::make_unique<TcpRelay>(closedPort), "http://", {}, {}},
      {"connection refused", nullptr, "http://", {}, {"Connection refused"}},
  };
  cases[2].relay->cut();
  for (Case& c : cases) {
    c.endpoint = c.scheme + "127.0.0.1:" + std::to_string(c.relay ? c.relay->port() : closedPort);
    c.daemon = std::make_unique<Daemon>(std::vector<std::string>{c.endpoint}, "http://127.0.0.1:1/", c.env);
  }

  // The one minute the test observes, shared by all cases.
  const auto end = std::chrono::steady_clock::now() + 60s;
  while (std::chrono::steady_clock::now() < end) std::this_thread::sleep_for(500ms);

  for (Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_TRUE(c.daemon->process().running());
    const std::vector<std::string> records = linesOf(c.daemon->log());
    std::vector<std::string> loud;
    for (const std::string& r : records) {
      if (atWarnOrAbove(r)) loud.push_back(r);
      // gRPC's own lines never reach warn: the outage warning tells it all.
      if (r.find(R"("grpc_source":)") != std::string::npos) {
        EXPECT_THAT(r, HasSubstr(R"({"level":"info")"));
      }
    }
    EXPECT_THAT(loud.size(), Le(12u)) << c.daemon->log();
    ASSERT_FALSE(loud.empty()) << c.daemon->log();
    std::vector<::testing::Matcher<std::string>> causes;
    for (const std::string& cause : c.causes) causes.push_back(HasSubstr(cause));
    if (causes.empty()) causes.push_back(::testing::_);
    EXPECT_THAT(loud.front(),
                AllOf(HasSubstr("etcd unreachable for "), HasSubstr(c.endpoint + ": "), ::testing::AnyOfArray(causes)));
    if (c.relay) {
      const size_t attempts = c.relay->accepted();
      EXPECT_THAT(attempts, AllOf(::testing::Ge(2u), Le(15u))) << "connection attempts in a minute";
      std::cout << c.what << ": " << attempts << " attempts, " << loud.size() << " records at warn\n";
    }
  }
}

}  // namespace
}  // namespace systest
