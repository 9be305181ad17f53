#pragma once
// Throw-away etcd servers for tests and benchmarks: Debian's etcd binary on
// free loopback ports with a temporary data dir, killed and removed when the
// object goes.

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "support/process.hpp"
#include "support/temp_dir.hpp"
#include "util/error.hpp"

namespace testsupport {

class EtcdCluster;

class EtcdServer {
 public:
  // TLS on the client port, as production clusters run it; health and
  // metrics are then served on a plain loopback port of their own.
  struct Tls {
    std::string certFile;  // the server's certificate and key
    std::string keyFile;
    // When set: only clients with a certificate from this CA get in
    // (--client-cert-auth).
    std::string clientCaFile{};
    // What etcdctl (enableAuth) uses: the CA of the server's certificate,
    // and a client certificate and key when the server asks for one.
    std::string ctlCaFile{};
    std::string ctlCertFile{};
    std::string ctlKeyFile{};
  };

  // Starts a single-member etcd and waits until it reports healthy; an
  // error with the end of etcd's log when it does not come up.
  // `extraArgs` go to etcd as they are, e.g. "--auth-token-ttl=1".
  static lb::Result<std::unique_ptr<EtcdServer>> start(std::vector<std::string> extraArgs = {},
                                                       std::optional<Tls> tls = std::nullopt);

  EtcdServer(const EtcdServer&) = delete;
  EtcdServer& operator=(const EtcdServer&) = delete;
  ~EtcdServer();

  // "http://127.0.0.1:PORT" ("https://..." with TLS)
  std::string endpoint() const;
  // The TLS settings the next restart() uses.
  void setTls(Tls tls) { tls_ = std::move(tls); }
  // SIGKILL, as a crash would; the data dir stays for restart().
  void kill();
  // Starts the server again on the same ports and data dir and waits until it
  // is healthy (for a cluster member: until its cluster has a leader); an
  // error with the end of etcd's log when it does not come up.
  lb::Result<void> restart();
  // Whether this member leads its cluster now (a single server always does).
  bool isLeader() const;
  // SIGSTOP / SIGCONT: a server that holds its connections but answers nothing.
  void freeze();
  void thaw();
  // Waits until etcd's log holds `needle` at least `count` times (since the
  // first start: restarts append to the same log); false after the timeout.
  bool waitForLog(const std::string& needle, size_t count, std::chrono::milliseconds timeout) const;
  // Creates the root role and user (and `user` with role root), then turns
  // authentication on; an error with etcdctl's output when it fails.
  lb::Result<void> enableAuth(const std::string& user, const std::string& password);

 private:
  friend class EtcdCluster;
  struct Member {
    std::string name;
    int clientPort = 0;
    int peerPort = 0;
    std::string initialCluster;  // "n1=http://127.0.0.1:P,..."
    std::vector<std::string> extraArgs;
    int metricsPort = 0;  // with TLS: plain health and metrics
  };
  EtcdServer(Member member, TempDir dir, std::optional<Tls> tls = std::nullopt);
  // Where plain HTTP reaches /health and /metrics.
  int plainPort() const { return tls_ ? member_.metricsPort : member_.clientPort; }

  void spawn();
  bool waitHealthy(std::chrono::milliseconds timeout);
  std::string log() const;
  std::string logTail() const;

  Member member_;
  TempDir dir_;  // holds data/ and etcd.log
  std::optional<Tls> tls_;
  std::unique_ptr<Process> process_;  // none while killed
};

class EtcdCluster {
 public:
  // Starts three members and waits until all report healthy; an error with
  // the members' logs when they do not.
  static lb::Result<std::unique_ptr<EtcdCluster>> start(std::vector<std::string> extraArgs = {});

  std::vector<std::string> endpoints() const;
  std::string endpoint(size_t i) const;
  void kill(size_t i);
  lb::Result<void> restart(size_t i);
  // The index of the member that leads now, or size() when none does.
  size_t leader() const;
  EtcdServer& member(size_t i);
  size_t size() const { return members_.size(); }

 private:
  std::vector<std::unique_ptr<EtcdServer>> members_;
};

}  // namespace testsupport
