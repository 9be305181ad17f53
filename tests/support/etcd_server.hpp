#pragma once
// Throw-away etcd servers for tests: Debian's etcd binary on free loopback
// ports with a temporary data dir, killed and removed when the object goes.

#include <sys/types.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

namespace testsupport {

class EtcdCluster;

class EtcdServer {
 public:
  // Starts a single-member etcd and waits until it reports healthy; gives
  // nullptr (after a test failure naming the cause) when it does not come up.
  // `extraArgs` go to etcd as they are, e.g. "--auth-token-ttl=1".
  static std::unique_ptr<EtcdServer> start(std::vector<std::string> extraArgs = {});

  EtcdServer(const EtcdServer&) = delete;
  EtcdServer& operator=(const EtcdServer&) = delete;
  ~EtcdServer();

  // "http://127.0.0.1:PORT"
  std::string endpoint() const;
  // SIGKILL, as a crash would; the data dir stays for restart().
  void kill();
  // Starts the server again on the same ports and data dir and waits until it
  // is healthy (for a cluster member: until its cluster has a leader).
  // Gives false (after a test failure) when it does not come up.
  bool restart();
  // Whether this member leads its cluster now (a single server always does).
  bool isLeader() const;
  // SIGSTOP / SIGCONT: a server that holds its connections but answers nothing.
  void freeze();
  void thaw();
  // Waits until etcd's log holds `needle` at least `count` times (since the
  // first start: restarts append to the same log); false after the timeout.
  bool waitForLog(const std::string& needle, size_t count, std::chrono::milliseconds timeout) const;
  // Creates the root role and user (and `user` with role root), then turns
  // authentication on. Gives false (after a test failure) when etcdctl fails.
  bool enableAuth(const std::string& user, const std::string& password);

 private:
  friend class EtcdCluster;
  struct Member {
    std::string name;
    int clientPort = 0;
    int peerPort = 0;
    std::string initialCluster;  // "n1=http://127.0.0.1:P,..."
    std::vector<std::string> extraArgs;
  };
  EtcdServer(Member member, std::string dir);

  bool spawn();
  bool waitHealthy(std::chrono::milliseconds timeout);
  std::string logTail() const;

  Member member_;
  std::string dir_;  // holds data/ and etcd.log
  pid_t pid_ = -1;
};

class EtcdCluster {
 public:
  // Starts three members and waits until all report healthy; nullptr on failure.
  static std::unique_ptr<EtcdCluster> start(std::vector<std::string> extraArgs = {});

  std::vector<std::string> endpoints() const;
  std::string endpoint(size_t i) const;
  void kill(size_t i);
  bool restart(size_t i);
  // The index of the member that leads now, or size() when none does.
  size_t leader() const;
  EtcdServer& member(size_t i);
  size_t size() const { return members_.size(); }

 private:
  std::vector<std::unique_ptr<EtcdServer>> members_;
};

}  // namespace testsupport
