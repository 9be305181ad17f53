#include "support/etcd_server.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

namespace testsupport {
namespace {

using namespace std::chrono_literals;

constexpr int kStartAttempts = 3;  // a port taken between choosing and binding costs one attempt

// Ports that were free a moment ago. All sockets stay bound until every port
// is chosen so that one call never hands out the same port twice.
std::vector<int> freePorts(size_t count) {
  std::vector<int> fds;
  std::vector<int> ports;
  for (size_t i = 0; i < count; ++i) {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
      ADD_FAILURE() << "cannot find a free port";
      if (fd >= 0) ::close(fd);
      break;
    }
    fds.push_back(fd);
    ports.push_back(ntohs(addr.sin_port));
  }
  for (int fd : fds) ::close(fd);
  return ports;
}

std::string makeTempDir() {
  const char* base = std::getenv("TMPDIR");
  std::string pattern = std::string(base != nullptr && *base != '\0' ? base : "/tmp") + "/lbsyncd-etcd-XXXXXX";
  if (::mkdtemp(pattern.data()) == nullptr) {
    ADD_FAILURE() << "mkdtemp " << pattern << ": " << std::strerror(errno);
    return {};
  }
  return pattern;
}

std::string peerUrl(int port) { return "http://127.0.0.1:" + std::to_string(port); }

// Forks and executes `argv` with standard output and error going to `logPath`.
// The child dies with the thread that started it, so a crashed test leaves no
// server behind.
pid_t spawnProcess(const std::vector<std::string>& argv, const std::string& logPath) {
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  int logFd = ::open(logPath.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  if (logFd < 0) {
    ADD_FAILURE() << "open " << logPath << ": " << std::strerror(errno);
    return -1;
  }
  pid_t pid = ::fork();
  if (pid == 0) {
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    int devNull = ::open("/dev/null", O_RDONLY);
    ::dup2(devNull, 0);
    ::dup2(logFd, 1);
    ::dup2(logFd, 2);
    ::execvp(args[0], args.data());
    ::_exit(127);
  }
  ::close(logFd);
  if (pid < 0) ADD_FAILURE() << "fork: " << std::strerror(errno);
  return pid;
}

// Runs a command to its end; gives its exit status (-1 when it did not exit normally).
int runProcess(const std::vector<std::string>& argv, const std::string& logPath) {
  pid_t pid = spawnProcess(argv, logPath);
  if (pid < 0) return -1;
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// The body of a GET over a plain socket; empty when there is no answer.
std::string httpGet(int port, const std::string& path) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return {};
  timeval timeout{1, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof timeout);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<uint16_t>(port));
  std::string answer;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
    std::string request = "GET " + path + " HTTP/1.0\r\nHost: 127.0.0.1\r\n\r\n";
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

EtcdServer::EtcdServer(Member member, std::string dir, std::optional<Tls> tls)
    : member_(std::move(member)), dir_(std::move(dir)), tls_(std::move(tls)) {}

EtcdServer::~EtcdServer() {
  kill();
  std::error_code ignored;
  std::filesystem::remove_all(dir_, ignored);
}

std::unique_ptr<EtcdServer> EtcdServer::start(std::vector<std::string> extraArgs, std::optional<Tls> tls) {
  for (int attempt = 1; attempt <= kStartAttempts; ++attempt) {
    std::vector<int> ports = freePorts(3);
    std::string dir = makeTempDir();
    if (ports.size() != 3 || dir.empty()) return nullptr;
    Member m{"n1", ports[0], ports[1], "n1=" + peerUrl(ports[1]), extraArgs, ports[2]};
    std::unique_ptr<EtcdServer> server(new EtcdServer(std::move(m), std::move(dir), tls));
    if (server->spawn() && server->waitHealthy(10s)) return server;
    if (attempt == kStartAttempts) ADD_FAILURE() << "etcd did not become healthy:\n" << server->logTail();
  }
  return nullptr;
}

std::string EtcdServer::endpoint() const {
  return (tls_ ? "https://127.0.0.1:" : "http://127.0.0.1:") + std::to_string(member_.clientPort);
}

bool EtcdServer::spawn() {
  std::string client = endpoint();
  std::vector<std::string> argv{
      "etcd",
      "--name=" + member_.name,
      "--data-dir=" + dir_ + "/data",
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
  if (tls_) {
    argv.push_back("--cert-file=" + tls_->certFile);
    argv.push_back("--key-file=" + tls_->keyFile);
    argv.push_back("--listen-metrics-urls=" + peerUrl(member_.metricsPort));
    if (!tls_->clientCaFile.empty()) {
      argv.push_back("--client-cert-auth");
      argv.push_back("--trusted-ca-file=" + tls_->clientCaFile);
    }
  }
  argv.insert(argv.end(), member_.extraArgs.begin(), member_.extraArgs.end());
  pid_ = spawnProcess(argv, dir_ + "/etcd.log");
  return pid_ > 0;
}

bool EtcdServer::waitHealthy(std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    int status = 0;
    if (pid_ <= 0 || ::waitpid(pid_, &status, WNOHANG) == pid_) {
      pid_ = -1;
      return false;
    }
    if (healthy(plainPort())) return true;
    std::this_thread::sleep_for(20ms);
  }
  return false;
}

std::string EtcdServer::logTail() const {
  std::ifstream in(dir_ + "/etcd.log");
  std::stringstream all;
  all << in.rdbuf();
  std::string text = all.str();
  constexpr size_t kTail = 4000;
  return text.size() > kTail ? text.substr(text.size() - kTail) : text;
}

bool EtcdServer::waitForLog(const std::string& needle, size_t count, std::chrono::milliseconds timeout) const {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    std::ifstream in(dir_ + "/etcd.log");
    std::stringstream all;
    all << in.rdbuf();
    const std::string text = all.str();
    size_t found = 0;
    for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + needle.size())) ++found;
    if (found >= count) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(50ms);
  }
}

void EtcdServer::kill() {
  if (pid_ <= 0) return;
  ::kill(pid_, SIGKILL);
  while (::waitpid(pid_, nullptr, 0) < 0 && errno == EINTR) {
  }
  pid_ = -1;
}

bool EtcdServer::restart() {
  kill();
  if (spawn() && waitHealthy(20s)) return true;
  ADD_FAILURE() << "etcd did not come back:\n" << logTail();
  return false;
}

bool EtcdServer::isLeader() const {
  return pid_ > 0 && httpGet(plainPort(), "/metrics").find("\netcd_server_is_leader 1") != std::string::npos;
}

void EtcdServer::freeze() {
  if (pid_ > 0) ::kill(pid_, SIGSTOP);
}

void EtcdServer::thaw() {
  if (pid_ > 0) ::kill(pid_, SIGCONT);
}

bool EtcdServer::enableAuth(const std::string& user, const std::string& password) {
  std::vector<std::vector<std::string>> commands{
      {"role", "add", "root"},
      {"user", "add", "root", "--new-user-password=" + password, "--interactive=false"},
      {"user", "grant-role", "root", "root"},
  };
  if (user != "root") {
    commands.push_back({"user", "add", user, "--new-user-password=" + password, "--interactive=false"});
    commands.push_back({"user", "grant-role", user, "root"});
  }
  commands.push_back({"auth", "enable"});
  for (auto& command : commands) {
    command.insert(command.begin(), {"etcdctl", "--endpoints=" + endpoint()});
    if (tls_) {
      for (const auto& [flag, file] : {std::pair{"--cacert=", tls_->ctlCaFile}, std::pair{"--cert=", tls_->ctlCertFile},
                                       std::pair{"--key=", tls_->ctlKeyFile}}) {
        if (!file.empty()) command.push_back(flag + file);
      }
    }
    if (runProcess(command, dir_ + "/etcdctl.log") != 0) {
      std::ifstream in(dir_ + "/etcdctl.log");
      std::stringstream log;
      log << in.rdbuf();
      ADD_FAILURE() << "etcdctl " << command[2] << " " << command[3] << " failed:\n" << log.str();
      return false;
    }
  }
  return true;
}

std::unique_ptr<EtcdCluster> EtcdCluster::start(std::vector<std::string> extraArgs) {
  constexpr size_t kMembers = 3;
  for (int attempt = 1; attempt <= kStartAttempts; ++attempt) {
    std::vector<int> ports = freePorts(2 * kMembers);
    if (ports.size() != 2 * kMembers) return nullptr;
    std::string initialCluster;
    for (size_t i = 0; i < kMembers; ++i) {
      if (i > 0) initialCluster += ",";
      initialCluster += "n" + std::to_string(i + 1) + "=" + peerUrl(ports[2 * i + 1]);
    }
    auto cluster = std::unique_ptr<EtcdCluster>(new EtcdCluster);
    bool spawned = true;
    for (size_t i = 0; i < kMembers && spawned; ++i) {
      std::string dir = makeTempDir();
      if (dir.empty()) return nullptr;
      EtcdServer::Member m{"n" + std::to_string(i + 1), ports[2 * i], ports[2 * i + 1], initialCluster, extraArgs};
      cluster->members_.emplace_back(new EtcdServer(std::move(m), std::move(dir)));
      spawned = cluster->members_.back()->spawn();
    }
    // Members start together: none is healthy before a quorum has formed.
    bool up = spawned;
    for (size_t i = 0; i < kMembers && up; ++i) up = cluster->members_[i]->waitHealthy(20s);
    if (up) return cluster;
    if (attempt == kStartAttempts) {
      std::string logs;
      for (auto& m : cluster->members_) logs += m->member_.name + ":\n" + m->logTail() + "\n";
      ADD_FAILURE() << "etcd cluster did not become healthy:\n" << logs;
    }
  }
  return nullptr;
}

std::vector<std::string> EtcdCluster::endpoints() const {
  std::vector<std::string> all;
  for (const auto& m : members_) all.push_back(m->endpoint());
  return all;
}

std::string EtcdCluster::endpoint(size_t i) const { return members_.at(i)->endpoint(); }

void EtcdCluster::kill(size_t i) { members_.at(i)->kill(); }

bool EtcdCluster::restart(size_t i) { return members_.at(i)->restart(); }

size_t EtcdCluster::leader() const {
  for (size_t i = 0; i < members_.size(); ++i) {
    if (members_[i]->isLeader()) return i;
  }
  return members_.size();
}

EtcdServer& EtcdCluster::member(size_t i) { return *members_.at(i); }

}  // namespace testsupport
