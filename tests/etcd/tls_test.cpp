// The etcd client against an etcd that demands client certificates from a
// private CA: which endpoints use TLS, certificates renewed on disk, and the
// certificate's common name as the etcd user.

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>

#include "etcd/connection.hpp"
#include "helpers.hpp"
#include "support/etcd_client.hpp"
#include "support/etcd_server.hpp"
#include "support/gtest_result.hpp"
#include "support/temp_dir.hpp"
#include "support/test_pki.hpp"

namespace {

using namespace etcdtest;
using testing::ElementsAre;
using testing::HasSubstr;
using testsupport::EtcdServer;
using testsupport::TestPki;
using Use = testsupport::TestPki::Use;

TEST(TlsEndpoints, SchemeDecidesAndTlsFilesMakeBareAddressesTls) {
  struct Case {
    std::string endpoint;
    bool filesSet;
    std::string address;
    bool tls;
  };
  const Case cases[] = {
      {"https://etcd1:2379", false, "etcd1:2379", true},
      {"https://etcd1:2379/", true, "etcd1:2379", true},
      {"http://etcd1:2379", true, "etcd1:2379", false},
      {"http://etcd1:2379", false, "etcd1:2379", false},
      {"etcd1:2379", true, "etcd1:2379", true},
      {"etcd1:2379", false, "etcd1:2379", false},
      {"ipv4:127.0.0.1:2379", true, "ipv4:127.0.0.1:2379", true},
  };
  for (const Case& c : cases) {
    const etcd::detail::Target target = etcd::detail::parseEndpoint(c.endpoint, c.filesSet);
    EXPECT_EQ(target.address, c.address) << c.endpoint;
    EXPECT_EQ(target.tls, c.tls) << c.endpoint << (c.filesSet ? " with" : " without") << " files";
  }
}

// Records what the client sends to the log handler, for the life of the object.
class Notes {
 public:
  Notes() {
    etcd::setLogHandler([this](const etcd::LogRecord& r) {
      if (!r.grpcSource.empty()) return;
      std::lock_guard lock(mutex_);
      lines_.push_back(std::string(r.severity) + ": " + std::string(r.message));
    });
  }
  ~Notes() { etcd::setLogHandler(nullptr); }
  std::vector<std::string> matching(const std::string& part) {
    std::lock_guard lock(mutex_);
    std::vector<std::string> out;
    for (const std::string& line : lines_) {
      if (line.find(part) != std::string::npos) out.push_back(line);
    }
    return out;
  }

 private:
  std::mutex mutex_;
  std::vector<std::string> lines_;
};

// A CA for the server and its clients, a second CA that a renewal moves to,
// and the client's files at the paths its settings name, replaced the way
// certificate tools do it: a new file renamed over the old one.
class EtcdTlsTest : public testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new testsupport::TempDir("lbsyncd-tls");
    TestPki pki(dir_->path());
    ASSERT_TRUE(testsupport::succeeded(pki.makeCa("ca")));
    ASSERT_TRUE(testsupport::succeeded(pki.makeCa("ca2")));
    ASSERT_TRUE(testsupport::succeeded(pki.issue("server", "ca", Use::Server)));
    ASSERT_TRUE(testsupport::succeeded(pki.issue("client", "ca", Use::Client, "lb")));
    ASSERT_TRUE(testsupport::succeeded(pki.issue("client2", "ca2", Use::Client, "lb")));
    ASSERT_TRUE(testsupport::succeeded(pki.issue("nobody", "ca", Use::Client, "nobody")));
    ASSERT_TRUE(testsupport::succeeded(pki.issue("expired", "ca", Use::Client, "lb", -1)));
  }
  static void TearDownTestSuite() { delete dir_; }

  void SetUp() override {
    ASSERT_FALSE(dir_->path().empty());
    files_ = std::make_unique<testsupport::TempDir>("lbsyncd-tls-files");
    install("client");
  }

  static std::string cert(const std::string& name) { return dir_->path() + "/" + name + ".pem"; }
  static std::string key(const std::string& name) { return dir_->path() + "/" + name + ".key"; }
  std::string certFile() const { return files_->path() + "/etcd.pem"; }
  std::string keyFile() const { return files_->path() + "/etcd.key"; }

  static EtcdServer::Tls serverTrusting(const std::string& clientCa) {
    return {.certFile = cert("server"),
            .keyFile = key("server"),
            .clientCaFile = cert(clientCa),
            .ctlCaFile = cert("ca"),
            .ctlCertFile = cert("client"),
            .ctlKeyFile = key("client")};
  }

  static void replace(const std::string& path, const std::string& text) {
    std::ofstream(path + ".new") << text;
    std::filesystem::rename(path + ".new", path);
  }
  // Something at `path` that stat sees and open cannot open, as root meets
  // it (a key left 0600 to another user is the same to a daemon that is
  // not root): a Unix socket.
  static void replaceWithSocket(const std::string& path) {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    const std::string at = path + ".new";
    ASSERT_LT(at.size(), sizeof addr.sun_path);
    at.copy(addr.sun_path, at.size());
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0) << std::strerror(errno);
    ::close(fd);
    std::filesystem::rename(at, path);
  }
  static void replaceWithFifo(const std::string& path) {
    ASSERT_EQ(::mkfifo((path + ".new").c_str(), 0600), 0) << std::strerror(errno);
    std::filesystem::rename(path + ".new", path);
  }
  static std::string textOf(const std::string& path) {
    std::ifstream in(path);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  // The pair `name` at the settings' paths, certificate first.
  void install(const std::string& name) const {
    replace(certFile(), textOf(cert(name)));
    replace(keyFile(), textOf(key(name)));
  }

  std::unique_ptr<testsupport::EtcdClient> connectTls(const EtcdServer& server, std::string user = "",
                                                      std::string password = "") const {
    auto client = testsupport::EtcdClient::connect(etcd::Config{.endpoints = {server.endpoint()},
                                                                .user = std::move(user),
                                                                .password = std::move(password),
                                                                .caFile = cert("ca"),
                                                                .certFile = certFile(),
                                                                .keyFile = keyFile()});
    if (!client) {
      ADD_FAILURE() << "connect: " << client.error().text();
      return nullptr;
    }
    return std::move(*client);
  }

  static testsupport::TempDir* dir_;
  std::unique_ptr<testsupport::TempDir> files_;
};

testsupport::TempDir* EtcdTlsTest::dir_ = nullptr;

// A renewed pair from another CA is not used on the live connection (the
// server, still trusting the old CA only, would refuse it), and is used by
// the connection made once the server trusts only the new CA.
TEST_F(EtcdTlsTest, RenewedPairServesTheNextConnectionAndLeavesTheLiveOneAlone) {
  Notes notes;
  auto server = testsupport::valueOrFail(EtcdServer::start({}, serverTrusting("ca")));
  ASSERT_TRUE(server);
  auto client = connectTls(*server);
  ASSERT_TRUE(client);
  auto stream = client->watch("/r", false);
  ASSERT_TRUE(client->put("/r", "1"));
  EXPECT_THAT(describeAll(collectEvents(*stream, 1)), ElementsAre("PUT /r=1 v1"));

  install("client2");
  auto live = client->put("/r", "2");
  ASSERT_TRUE(live) << live.error().text();
  EXPECT_THAT(describeAll(collectEvents(*stream, 1)), ElementsAre("PUT /r=2 v2"));

  server->setTls(serverTrusting("ca2"));
  ASSERT_TRUE(testsupport::succeeded(server->restart()));
  auto renewed = client->put("/r", "3");
  ASSERT_TRUE(renewed) << renewed.error().text();
  EXPECT_THAT(describeAll(collectEvents(*stream, 1)), ElementsAre("PUT /r=3 v3"));
  EXPECT_THAT(notes.matching("renewed"),
              ElementsAre("info: etcd TLS files renewed for new connections: ETCD_CACERT \"" + cert("ca") +
                          "\", ETCD_CERT \"" + certFile() + "\", ETCD_KEY \"" + keyFile() + "\""));
}

// A renewal that cannot be used is reported once, naming the file, and the
// connection made after it uses the last good pair.
TEST_F(EtcdTlsTest, UnusableRenewalIsReportedOnceAndTheLastGoodPairStays) {
  auto server = testsupport::valueOrFail(EtcdServer::start({}, serverTrusting("ca")));
  ASSERT_TRUE(server);
  auto client = connectTls(*server);
  ASSERT_TRUE(client);
  ASSERT_TRUE(client->put("/k", "0"));

  struct Case {
    std::string what;
    std::function<void()> renew;
    std::string warning;  // after "the last good ones stay in use: "
  };
  const Case cases[] = {
      {"a certificate file without a certificate", [&] { replace(certFile(), "renewal in progress\n"); },
       "ETCD_CERT \"" + certFile() + "\": no PEM certificate in the file"},
      {"a key of another pair",
       [&] {
         install("client");
         replace(keyFile(), textOf(key("client2")));
       },
       "ETCD_KEY \"" + keyFile() + "\": the key does not belong to the certificate in ETCD_CERT \"" + certFile() +
           "\""},
      {"a missing key file", [&] { std::filesystem::remove(keyFile()); },
       "ETCD_KEY \"" + keyFile() + "\": cannot read it: No such file or directory"},
      // Opened without waiting for a writer, which would hold every etcd call.
      {"a FIFO as the key file", [&] { replaceWithFifo(keyFile()); },
       "ETCD_KEY \"" + keyFile() + "\": not a regular file"},
  };
  int round = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Notes notes;
    c.renew();
    ASSERT_TRUE(testsupport::succeeded(server->restart()));
    auto put = client->put("/k", std::to_string(++round));
    ASSERT_TRUE(put) << put.error().text();
    ASSERT_TRUE(client->put("/k", "again"));
    EXPECT_THAT(notes.matching("TLS files"),
                ElementsAre("warn: etcd TLS files not renewed, the last good ones stay in use: " + c.warning));
  }
}

// A renewed file that is there but cannot be opened is reported once,
// however many connection attempts look at the files while etcd is away,
// and once more only when it changes again.
TEST_F(EtcdTlsTest, UnopenableRenewalIsReportedOncePerChange) {
  auto server = testsupport::valueOrFail(EtcdServer::start({}, serverTrusting("ca")));
  ASSERT_TRUE(server);
  auto client = testsupport::EtcdClient::connect(etcd::Config{.endpoints = {server->endpoint()},
                                                              .caFile = cert("ca"),
                                                              .certFile = certFile(),
                                                              .keyFile = keyFile(),
                                                              .requestTimeout = 300ms});
  ASSERT_TRUE(client) << client.error().text();
  ASSERT_TRUE((*client)->put("/u", "0"));
  server->kill();

  Notes notes;
  const std::string warning = "warn: etcd TLS files not renewed, the last good ones stay in use: ETCD_KEY \"" +
                              keyFile() + "\": cannot read it: No such device or address";
  // Each failed put waits for a connection for twice its time-out, looking
  // at the files every few milliseconds.
  auto tryPuts = [&] {
    for (int i = 0; i < 5; ++i) EXPECT_FALSE((*client)->put("/u", "x"));
  };
  replaceWithSocket(keyFile());
  tryPuts();
  EXPECT_THAT(notes.matching("TLS files"), ElementsAre(warning));
  replaceWithSocket(keyFile());
  tryPuts();
  EXPECT_THAT(notes.matching("TLS files"), ElementsAre(warning, warning));

  install("client");
  ASSERT_TRUE(testsupport::succeeded(server->restart()));
  // gRPC's own pause after the refused attempts outlasts one put.
  bool stored = false;
  for (int i = 0; i < 100 && !stored; ++i) stored = (*client)->put("/u", "1").has_value();
  EXPECT_TRUE(stored);
}

// A key file that the group or others may read is used, with one warning
// naming it and its mode.
TEST_F(EtcdTlsTest, KeyReadableByOthersIsWarnedAboutOnce) {
  struct Case {
    std::filesystem::perms mode;
    std::vector<std::string> warnings;
  };
  using P = std::filesystem::perms;
  const std::string named = "warn: etcd TLS key \"" + keyFile() + "\" is readable by others";
  const Case cases[] = {
      {P::owner_read | P::owner_write, {}},
      {P::owner_read, {}},
      {P::owner_read | P::owner_write | P::group_read, {named + " (mode 0640): keep it 0600"}},
      {P::owner_read | P::owner_write | P::group_read | P::others_read, {named + " (mode 0644): keep it 0600"}},
  };
  for (const Case& c : cases) {
    std::filesystem::permissions(keyFile(), c.mode);
    Notes notes;
    auto client = etcd::Client::connect(
        etcd::Config{.endpoints = {"127.0.0.1:1"}, .caFile = cert("ca"), .certFile = certFile(), .keyFile = keyFile()});
    ASSERT_TRUE(client) << client.error().text();
    EXPECT_THAT(notes.matching("TLS key"), testing::ElementsAreArray(c.warnings))
        << std::oct << static_cast<unsigned>(c.mode);
  }
}

// An expired client certificate is named in the outage warning, whatever
// the server calls it (etcd 3.4 sends "bad certificate", 3.5 "certificate
// expired").
TEST_F(EtcdTlsTest, ExpiredClientCertificateIsNamedInTheOutageWarning) {
  Notes notes;
  auto server = testsupport::valueOrFail(EtcdServer::start({}, serverTrusting("ca")));
  ASSERT_TRUE(server);
  install("expired");
  auto client = testsupport::EtcdClient::connect(etcd::Config{.endpoints = {server->endpoint()},
                                                              .caFile = cert("ca"),
                                                              .certFile = certFile(),
                                                              .keyFile = keyFile(),
                                                              .requestTimeout = 500ms,
                                                              .unreachableNoteAfter = 300ms});
  ASSERT_TRUE(client) << client.error().text();
  // A watch being read keeps the client trying, as the daemon's do.
  auto stream = (*client)->watch("/e", false);
  std::thread reader([&] {
    while (stream->next()) {
    }
  });
  for (int i = 0; i < 200 && notes.matching("etcd unreachable").empty(); ++i) std::this_thread::sleep_for(50ms);
  stream->cancel();
  reader.join();
  const std::vector<std::string> warnings = notes.matching("etcd unreachable");
  ASSERT_FALSE(warnings.empty());
  EXPECT_THAT(warnings.front(), testing::AllOf(testing::StartsWith("warn: "), HasSubstr(server->endpoint() + ": "),
                                               HasSubstr("; ETCD_CERT \"" + certFile() + "\" expired at ")));
}

// With authentication on, a client that does not authenticate is the user
// its certificate names; user and password, when given, take precedence.
TEST_F(EtcdTlsTest, CertificateCommonNameIsTheUserUnlessAPasswordIsGiven) {
  auto server = testsupport::valueOrFail(EtcdServer::start({}, serverTrusting("ca")));
  ASSERT_TRUE(server);
  ASSERT_TRUE(testsupport::succeeded(server->enableAuth("lb", "secret")));
  struct Case {
    std::string pair;  // its common name: lb, which exists, or nobody
    std::string user;
    std::string password;
    std::string refusal;  // empty: the put succeeds
  };
  const Case cases[] = {
      {"client", "", "", ""},
      {"nobody", "", "", "etcdserver: permission denied"},
      {"nobody", "lb", "secret", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.pair + (c.user.empty() ? " without" : " with") + " a password");
    install(c.pair);
    auto client = connectTls(*server, c.user, c.password);
    ASSERT_TRUE(client);
    auto put = client->put("/cn", c.pair);
    if (c.refusal.empty()) {
      EXPECT_TRUE(put) << put.error().text();
    } else {
      ASSERT_FALSE(put);
      EXPECT_THAT(put.error().text(), HasSubstr(c.refusal));
    }
  }
}

}  // namespace
