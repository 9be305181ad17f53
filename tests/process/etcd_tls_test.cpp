// The daemon against an etcd that lets in only clients with a certificate
// from a private CA: the three TLS settings, and the files it refuses to
// start with.

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>

#include "process/daemon_steps.hpp"
#include "support/etcd_client.hpp"
#include "support/etcd_server.hpp"
#include "support/gtest_result.hpp"
#include "support/ports.hpp"
#include "support/process.hpp"
#include "support/temp_dir.hpp"
#include "support/test_pki.hpp"

namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;
using testsupport::TestPki;
using Use = testsupport::TestPki::Use;

class DaemonTls : public testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new testsupport::TempDir("lbsyncd-daemon-tls");
    TestPki pki(dir_->path());
    ASSERT_TRUE(testsupport::succeeded(pki.makeCa("ca")));
    ASSERT_TRUE(testsupport::succeeded(pki.makeCa("other-ca")));
    ASSERT_TRUE(testsupport::succeeded(pki.issue("server", "ca", Use::Server)));
    ASSERT_TRUE(testsupport::succeeded(pki.issue("client", "ca", Use::Client)));
    ASSERT_TRUE(testsupport::succeeded(pki.issue("other", "other-ca", Use::Client)));
    const auto encrypted = testsupport::run({"/usr/bin/openssl", "pkey", "-in", key("client"), "-aes256", "-passout",
                                             "pass:secret", "-out", path("encrypted.key")},
                                            {});
    ASSERT_EQ(encrypted.status, 0) << encrypted.err;
    ASSERT_EQ(::mkfifo(path("key.fifo").c_str(), 0600), 0);
  }
  static void TearDownTestSuite() { delete dir_; }

  static std::string path(const std::string& file) { return dir_->path() + "/" + file; }
  static std::string cert(const std::string& name) { return path(name + ".pem"); }
  static std::string key(const std::string& name) { return path(name + ".key"); }

  static testsupport::TempDir* dir_;
};

testsupport::TempDir* DaemonTls::dir_ = nullptr;

// Against an etcd with --client-cert-auth, reached by an address without a
// scheme (TLS because the files are set), a spec is applied as over plain
// HTTP.
TEST_F(DaemonTls, TheThreeSettingsReachAClusterThatDemandsClientCertificates) {
  auto etcd = testsupport::valueOrFail(testsupport::EtcdServer::start(
      {},
      testsupport::EtcdServer::Tls{.certFile = cert("server"), .keyFile = key("server"), .clientCaFile = cert("ca")}));
  ASSERT_TRUE(etcd);
  auto client = testsupport::EtcdClient::connect(etcd::Config{
      .endpoints = {etcd->endpoint()}, .caFile = cert("ca"), .certFile = cert("client"), .keyFile = key("client")});
  ASSERT_TRUE(client) << client.error().text();
  const int port = testsupport::freePort();
  testsupport::Process emulator(
      {EMULATOR_BIN, "--listen", "127.0.0.1:" + std::to_string(port), "--backend", "web--a1--80"}, {});
  const std::string bare = etcd->endpoint().substr(std::string("https://").size());
  testsupport::Process daemon(
      {LBSYNCD_BIN},
      {"ETCD_ENDPOINTS=" + bare, "ETCD_CACERT=" + cert("ca"), "ETCD_CERT=" + cert("client"),
       "ETCD_KEY=" + key("client"), "ETCD_PREFIX=/t/", "DATAPLANE_URL=http://127.0.0.1:" + std::to_string(port) + "/"});

  ASSERT_TRUE(processtest::waitUntilWatching(**client, daemon));
  ASSERT_TRUE(processtest::specIsApplied(**client, daemon));
  EXPECT_THAT(daemon.stderrText(), Not(HasSubstr(R"("level":"warn")")));
}

// Each refusal is fatal at start, names the setting, the file and the
// cause, and shows nothing of a key.
TEST_F(DaemonTls, UnusableFilesAreRefusedAtStart) {
  auto quoted = [](const std::string& s) { return "\\\"" + s + "\\\""; };  // as the JSON record holds it
  struct Case {
    std::vector<std::string> env;
    std::string msg;
  };
  const Case cases[] = {
      {{"ETCD_CERT=" + cert("client")}, "ETCD_CERT " + quoted(cert("client")) + ": ETCD_KEY is not set"},
      // Empty is unset.
      {{"ETCD_CERT=", "ETCD_KEY=" + key("client")}, "ETCD_KEY " + quoted(key("client")) + ": ETCD_CERT is not set"},
      {{"ETCD_CACERT=" + path("missing.pem")},
       "ETCD_CACERT " + quoted(path("missing.pem")) + ": cannot read it: No such file or directory"},
      {{"ETCD_CACERT=" + dir_->path()}, "ETCD_CACERT " + quoted(dir_->path()) + ": cannot read it: Is a directory"},
      // Neither waits for a writer or reads what a device gives.
      {{"ETCD_CERT=" + cert("client"), "ETCD_KEY=" + path("key.fifo")},
       "ETCD_KEY " + quoted(path("key.fifo")) + ": not a regular file"},
      {{"ETCD_CACERT=/dev/null"}, "ETCD_CACERT " + quoted("/dev/null") + ": not a regular file"},
      {{"ETCD_CACERT=" + key("ca")}, "ETCD_CACERT " + quoted(key("ca")) + ": no PEM certificate in the file"},
      {{"ETCD_CERT=" + key("client"), "ETCD_KEY=" + key("client")},
       "ETCD_CERT " + quoted(key("client")) + ": no PEM certificate in the file"},
      {{"ETCD_CERT=" + cert("client"), "ETCD_KEY=" + cert("client")},
       "ETCD_KEY " + quoted(cert("client")) + ": no PEM private key in the file"},
      {{"ETCD_CERT=" + cert("client"), "ETCD_KEY=" + path("encrypted.key")},
       "ETCD_KEY " + quoted(path("encrypted.key")) + ": the private key is encrypted; give it without a passphrase"},
      {{"ETCD_CACERT=" + cert("ca"), "ETCD_CERT=" + cert("client"), "ETCD_KEY=" + key("other")},
       "ETCD_KEY " + quoted(key("other")) + ": the key does not belong to the certificate in ETCD_CERT " +
           quoted(cert("client"))},
  };
  // A line from the middle of each key file: base64 of the key itself.
  std::vector<std::string> keyLines;
  for (const std::string& k : {key("client"), key("other"), key("ca"), path("encrypted.key")}) {
    std::ifstream in(k);
    std::string line;
    std::getline(in, line);
    std::getline(in, line);
    keyLines.push_back(line.substr(0, 40));
  }
  for (const Case& c : cases) {
    std::vector<std::string> env = c.env;
    env.push_back("ETCD_ENDPOINTS=127.0.0.1:1");
    const auto done = testsupport::run({LBSYNCD_BIN}, env, 20s);
    EXPECT_EQ(done.status, 1) << done.err;
    EXPECT_THAT(done.err, StartsWith(R"({"level":"fatal",)"));
    EXPECT_THAT(done.err, HasSubstr(R"("msg":")" + c.msg + R"(")")) << c.env.front();
    EXPECT_THAT(done.err, Not(HasSubstr("PRIVATE KEY")));
    for (const std::string& line : keyLines) EXPECT_THAT(done.err, Not(HasSubstr(line)));
  }
}

// No core file holds the key or a password, and no other process of the
// daemon's user can attach to it or read its memory. The kernel shows such
// a process by giving its /proc files to root: the daemon runs as nobody
// here to tell that apart.
TEST_F(DaemonTls, DaemonIsNotDumpable) {
  auto etcd = testsupport::valueOrFail(testsupport::EtcdServer::start());
  ASSERT_TRUE(etcd);
  auto client = testsupport::EtcdClient::connect(etcd::Config{.endpoints = {etcd->endpoint()}});
  ASSERT_TRUE(client) << client.error().text();
  const int port = testsupport::freePort();
  testsupport::Process emulator(
      {EMULATOR_BIN, "--listen", "127.0.0.1:" + std::to_string(port), "--backend", "web--a1--80"}, {});
  constexpr uid_t kNobody = 65534;
  const std::string nobody = std::to_string(kNobody);
  testsupport::Process daemon(
      {"/usr/bin/setpriv", "--reuid=" + nobody, "--regid=" + nobody, "--clear-groups", LBSYNCD_BIN},
      {"ETCD_ENDPOINTS=" + etcd->endpoint(), "ETCD_PREFIX=/t/",
       "DATAPLANE_URL=http://127.0.0.1:" + std::to_string(port) + "/"});

  ASSERT_TRUE(processtest::waitUntilWatching(**client, daemon));
  const std::string status = "/proc/" + std::to_string(daemon.pid()) + "/status";
  std::ifstream in(status);
  const std::string text(std::istreambuf_iterator<char>(in), {});
  ASSERT_THAT(text, HasSubstr("\nUid:\t" + nobody + "\t" + nobody + "\t"));
  struct stat st {};
  ASSERT_EQ(::stat(status.c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, 0u) << "a dumpable process owns its " << status;
}

}  // namespace
