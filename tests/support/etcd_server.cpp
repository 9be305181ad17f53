/*
 * Starts etcd processes on loopback ports taken from freePorts, each with its own temporary
 * directory holding data/ and etcd.log. spawn builds the command line from member_ and tls_, and
 * waitHealthy polls plain-HTTP /health until the member reports healthy, the process exits or time
 * runs out. A start that fails is retried with fresh ports and a fresh directory, up to
 * kStartAttempts times. Health and leader checks use a minimal HTTP/1.0 GET against plainPort(),
 * which is the metrics port under TLS and the client port otherwise. EtcdCluster wires three
 * members to one initial-cluster string, and kill and restart reuse each member's ports and
 * directory.
 */
#include "support/etcd_server.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <thread>

#include "support/files.hpp"
#include "support/ports.hpp"

namespace testsupport {
namespace {

using namespace std::chrono_literals;

constexpr int kStartAttempts = 3;  // a port taken between choosing and binding costs one attempt

lb::Result<TempDir> makeTempDir() {
  TempDir dir("lbsyncd-etcd");
  // TempDir signals a failed create with an empty path, which is reported here as a FileSystem
  // error.
  if (dir.path().empty()) return lb::fail("cannot make a data directory for etcd", lb::ErrorKind::FileSystem);
  return dir;
}

std::string peerUrl(int port) { return "http://127.0.0.1:" + std::to_string(port); }

// The body of a GET over a plain socket; empty when there is no answer.
std::string httpGet(int port, const std::string& path) {
  // SOCK_CLOEXEC keeps this socket out of the etcd and etcdctl processes started while it is open.
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return {};
  // One-second send and receive timeouts stop a SIGSTOPped server from blocking the read loop
  // forever. When a timeout hits, recv returns -1 and whatever has arrived so far is kept.
  timeval timeout{1, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof timeout);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<uint16_t>(port));
  std::string answer;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
    // HTTP/1.0 makes the server close the connection after replying, which ends the recv loop. The
    // answer includes the headers, but callers only search it for substrings.
    std::string request = "GET " + path + " HTTP/1.0\r\nHost: 127.0.0.1\r\n\r\n";
    // A partial send is treated the same as no answer.
    if (::send(fd, request.data(), request.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(request.size())) {
      char buf[4096];
      ssize_t n;
      while ((n = ::recv(fd, buf, sizeof buf, 0)) > 0) answer.append(buf, static_cast<size_t>(n));
    }
  }
  ::close(fd);
  return answer;
}

// For a member, healthy means its cluster has a leader.
bool healthy(int port) { return httpGet(port, "/health").find("\"health\":\"true\"") != std::string::npos; }

}  // namespace

EtcdServer::EtcdServer(Member member, TempDir dir, std::optional<Tls> tls)
    : member_(std::move(member)), dir_(std::move(dir)), tls_(std::move(tls)) {}

EtcdServer::~EtcdServer() { kill(); }

// Each pass uses new ports and a new directory. A server that fails is destroyed at the end of the
// pass, and its destructor kills the process. If attempts 1 to 3 all fail, the error carries the
// third server's log tail.
lb::Result<std::unique_ptr<EtcdServer>> EtcdServer::start(std::vector<std::string> extraArgs, std::optional<Tls> tls) {
  for (int attempt = 1;; ++attempt) {
    // The ports are used in order as client, peer and metrics; the metrics port is only passed to
    // etcd under TLS.
    std::vector<int> ports = freePorts(3);
    lb::Result<TempDir> dir = makeTempDir();
    if (!dir) return lb::fail(dir.error());
    Member m{"n1", ports[0], ports[1], "n1=" + peerUrl(ports[1]), extraArgs, ports[2]};
    std::unique_ptr<EtcdServer> server(new EtcdServer(std::move(m), std::move(*dir), tls));
    server->spawn();
    if (server->waitHealthy(10s)) return server;
    if (attempt == kStartAttempts) return lb::fail("etcd did not become healthy:\n" + server->logTail());
  }
}

// The scheme follows tls_, so calling setTls before restart() changes both the URL etcd listens on
// and what endpoint() reports.
std::string EtcdServer::endpoint() const {
  return (tls_ ? "https://127.0.0.1:" : "http://127.0.0.1:") + std::to_string(member_.clientPort);
}

void EtcdServer::spawn() {
  std::string client = endpoint();
  std::vector<std::string> argv{
      "/usr/bin/etcd",
      "--name=" + member_.name,
      "--data-dir=" + dir_.path() + "/data",
      "--listen-client-urls=" + client,
      "--advertise-client-urls=" + client,
      "--listen-peer-urls=" + peerUrl(member_.peerPort),
      "--initial-advertise-peer-urls=" + peerUrl(member_.peerPort),
      "--initial-cluster=" + member_.initialCluster,
      "--initial-cluster-token=" + member_.initialCluster,
      // Loopback members elect a leader in a fraction of a second with these.
      "--heartbeat-interval=10",
      "--election-timeout=100",
      "--logger=zap",
      "--log-outputs=stderr",
  };
  // Under TLS the client URL becomes https, so health and metrics move to a plain metrics port
  // that httpGet can still reach.
  if (tls_) {
    argv.push_back("--cert-file=" + tls_->certFile);
    argv.push_back("--key-file=" + tls_->keyFile);
    argv.push_back("--listen-metrics-urls=" + peerUrl(member_.metricsPort));
    // An empty clientCaFile leaves client-certificate authentication off.
    if (!tls_->clientCaFile.empty()) {
      argv.push_back("--client-cert-auth");
      argv.push_back("--trusted-ca-file=" + tls_->clientCaFile);
    }
  }
  // extraArgs are appended after all generated flags.
  argv.insert(argv.end(), member_.extraArgs.begin(), member_.extraArgs.end());
  process_ = std::make_unique<Process>(std::move(argv), std::vector<std::string>{}, dir_.path() + "/etcd.log");
}

bool EtcdServer::waitHealthy(std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    // Returns as soon as the process has exited instead of waiting out the timeout; otherwise it
    // polls every 20 ms.
    if (!process_ || !process_->running()) return false;
    if (healthy(plainPort())) return true;
    std::this_thread::sleep_for(20ms);
  }
  return false;
}

// A missing or unreadable log reads as an empty string.
std::string EtcdServer::log() const { return readFile(dir_.path() + "/etcd.log").value_or(""); }

std::string EtcdServer::logTail() const {
  std::string text = log();
  constexpr size_t kTail = 4000;
  // For example, a 10000-byte log yields its last 4000 bytes, starting at offset 6000.
  return text.size() > kTail ? text.substr(text.size() - kTail) : text;
}

bool EtcdServer::waitForLog(const std::string& needle, size_t count, std::chrono::milliseconds timeout) const {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    const std::string text = log();
    size_t found = 0;
    // Matches are counted without overlap, because each search resumes after the previous match;
    // "aa" in "aaa" counts once.
    for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + needle.size())) ++found;
    // A count of 0 succeeds at once.
    if (found >= count) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(50ms);
  }
}

void EtcdServer::kill() {
  if (process_) process_->kill();
  // Clearing process_ marks the server as killed: isLeader, freeze and thaw check it, and a second
  // kill does nothing.
  process_.reset();
}

lb::Result<void> EtcdServer::restart() {
  kill();
  spawn();
  if (waitHealthy(20s)) return {};
  return lb::fail("etcd did not come back:\n" + logTail());
}

bool EtcdServer::isLeader() const {
  // The leading newline anchors the match to the start of a line. This means only the metric line
  // with exactly this name and value 1 matches.
  return process_ && httpGet(plainPort(), "/metrics").find("\netcd_server_is_leader 1") != std::string::npos;
}

void EtcdServer::freeze() {
  if (process_) process_->signal(SIGSTOP);
}

void EtcdServer::thaw() {
  if (process_) process_->signal(SIGCONT);
}

lb::Result<void> EtcdServer::enableAuth(const std::string& user, const std::string& password) {
  // The root role and user must exist before auth enable is run, so the commands run in list
  // order.
  std::vector<std::vector<std::string>> commands{
      {"role", "add", "root"},
      {"user", "add", "root", "--new-user-password=" + password, "--interactive=false"},
      {"user", "grant-role", "root", "root"},
  };
  // When user is "root", it was already created above and is not added a second time.
  if (user != "root") {
    commands.push_back({"user", "add", user, "--new-user-password=" + password, "--interactive=false"});
    commands.push_back({"user", "grant-role", user, "root"});
  }
  commands.push_back({"auth", "enable"});
  for (auto& command : commands) {
    // Prepending these two words puts the subcommand in command[2] and command[3], for example
    // "user add", which the error message quotes.
    command.insert(command.begin(), {"/usr/bin/etcdctl", "--endpoints=" + endpoint()});
    if (tls_) {
      for (const auto& [flag, file] : {std::pair{"--cacert=", tls_->ctlCaFile}, std::pair{"--cert=", tls_->ctlCertFile},
                                       std::pair{"--key=", tls_->ctlKeyFile}}) {
        if (!file.empty()) command.push_back(flag + file);
      }
    }
    // Stops at the first failing command; commands already run stay in effect.
    const Finished done = run(command, {});
    if (done.status != 0) {
      return lb::fail("etcdctl " + command[2] + " " + command[3] + " failed:\n" + done.out + done.err);
    }
  }
  return {};
}

lb::Result<std::unique_ptr<EtcdCluster>> EtcdCluster::start(std::vector<std::string> extraArgs) {
  constexpr size_t kMembers = 3;
  for (int attempt = 1;; ++attempt) {
    // Each member gets two ports, client at 2i and peer at 2i+1. For example, member i=1 is named
    // n2 and uses ports[2] and ports[3]. No metrics port is given, and members run without TLS.
    std::vector<int> ports = freePorts(2 * kMembers);
    std::string initialCluster;
    for (size_t i = 0; i < kMembers; ++i) {
      if (i > 0) initialCluster += ",";
      initialCluster += "n" + std::to_string(i + 1) + "=" + peerUrl(ports[2 * i + 1]);
    }
    auto cluster = std::unique_ptr<EtcdCluster>(new EtcdCluster);
    for (size_t i = 0; i < kMembers; ++i) {
      lb::Result<TempDir> dir = makeTempDir();
      if (!dir) return lb::fail(dir.error());
      EtcdServer::Member m{"n" + std::to_string(i + 1), ports[2 * i], ports[2 * i + 1], initialCluster, extraArgs};
      cluster->members_.emplace_back(new EtcdServer(std::move(m), std::move(*dir)));
      cluster->members_.back()->spawn();
    }
    // Members start together: none is healthy before a quorum has formed.
    bool up = true;
    // Members are checked in order, stopping at the first one that fails. A failed cluster is
    // destroyed at the end of the pass, which kills every member.
    for (size_t i = 0; i < kMembers && up; ++i) up = cluster->members_[i]->waitHealthy(20s);
    if (up) return cluster;
    if (attempt == kStartAttempts) {
      std::string logs;
      for (auto& m : cluster->members_) logs += m->member_.name + ":\n" + m->logTail() + "\n";
      return lb::fail("etcd cluster did not become healthy:\n" + logs);
    }
  }
}

std::vector<std::string> EtcdCluster::endpoints() const {
  std::vector<std::string> all;
  for (const auto& m : members_) all.push_back(m->endpoint());
  return all;
}

// at() throws std::out_of_range for an index that is not below size().
std::string EtcdCluster::endpoint(size_t i) const { return members_.at(i)->endpoint(); }

void EtcdCluster::kill(size_t i) { members_.at(i)->kill(); }

lb::Result<void> EtcdCluster::restart(size_t i) { return members_.at(i)->restart(); }

size_t EtcdCluster::leader() const {
  for (size_t i = 0; i < members_.size(); ++i) {
    if (members_[i]->isLeader()) return i;
  }
  // size() is returned when no member reports leading, for example during an election or when all
  // members are killed.
  return members_.size();
}

EtcdServer& EtcdCluster::member(size_t i) { return *members_.at(i); }

}  // namespace testsupport
