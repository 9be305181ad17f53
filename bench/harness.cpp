/*
 * Sets up the processes and files that the end-to-end benchmarks need and reads figures about
 * them. TempDir owns a directory made by mkdtemp and deletes it with its contents when destroyed.
 * freePorts finds loopback ports, and Child forks and execs a program with its output appended to
 * a log, killing it when destroyed. Etcd::start uses all three to run a one-member etcd and waits
 * until it answers. The remaining functions read the load average and a process's CPU and memory
 * use from /proc, and find a function's demangled signature through nm.
 */
#include "harness.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>
#include <utility>

#include "etcd/client.hpp"

namespace bench {

using namespace std::chrono_literals;

namespace {

// Reads errno, so it must be called straight after the failing call.
lb::Error systemError(const std::string& what) { return lb::Error(what + ": " + std::strerror(errno)); }

// A file that cannot be opened yields an empty string, not an error.
std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

}  // namespace

// TMPDIR, when set and not empty, chooses the base; mkdtemp replaces the six X in place, so
// pattern then holds the real path.
lb::Result<TempDir> TempDir::make(const std::string& tag) {
  const char* base = std::getenv("TMPDIR");
  std::string pattern =
      std::string(base != nullptr && *base != '\0' ? base : "/tmp") + "/lbsyncd-bench-" + tag + "-XXXXXX";
  if (::mkdtemp(pattern.data()) == nullptr) return lb::fail(systemError("mkdtemp " + pattern));
  return TempDir(std::move(pattern));
}

// The moved-from object keeps an empty path, which its destructor takes as nothing to remove.
TempDir::TempDir(TempDir&& other) noexcept : path_(std::exchange(other.path_, {})) {}

TempDir::~TempDir() {
  if (path_.empty()) return;
  // Errors are ignored so that destruction never throws.
  std::error_code ignored;
  std::filesystem::remove_all(path_, ignored);
}

std::vector<int> freePorts(size_t count) {
  // All sockets stay bound until every port is chosen, so no port comes twice.
  std::vector<int> fds;
  std::vector<int> ports;
  for (size_t i = 0; i < count; ++i) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (fd < 0) break;
    fds.push_back(fd);
    // Binding to port 0 lets the kernel choose a port; getsockname reads the choice back.
    if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
      break;
    }
    ports.push_back(ntohs(addr.sin_port));
  }
  // After a failure fewer than count ports come back; Etcd::start checks that it got exactly 2.
  for (const int fd : fds) ::close(fd);
  return ports;
}

lb::Result<std::unique_ptr<Child>> Child::start(const std::vector<std::string>& argv,
                                                const std::vector<std::string>& env, const std::string& logPath) {
  // execve takes null-terminated arrays of char*; the pointers borrow the caller's strings.
  std::vector<char*> args;
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  std::vector<char*> envp;
  for (const std::string& e : env) envp.push_back(const_cast<char*>(e.c_str()));
  envp.push_back(nullptr);

  // Opened before fork so the child inherits it; O_CLOEXEC closes this descriptor at exec, while
  // the dup2 copies on 1 and 2 stay open.
  const int logFd = ::open(logPath.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  if (logFd < 0) return lb::fail(systemError("open " + logPath));
  const pid_t pid = ::fork();
  if (pid == 0) {
    // A driver that dies leaves no child behind.
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    const int devNull = ::open("/dev/null", O_RDONLY);
    ::dup2(devNull, 0);
    ::dup2(logFd, 1);
    ::dup2(logFd, 2);
    ::execve(args[0], args.data(), envp.data());
    ::_exit(127);
  }
  ::close(logFd);
  if (pid < 0) return lb::fail(systemError("fork"));
  return std::unique_ptr<Child>(new Child(pid, logPath));
}

// A child not yet stopped is killed with SIGKILL and reaped, with waitpid retried only on EINTR.
Child::~Child() {
  if (pid_ < 0) return;
  ::kill(pid_, SIGKILL);
  while (::waitpid(pid_, nullptr, 0) < 0 && errno == EINTR) {
  }
}

// waitpid with WNOHANG returns 0 only while the child has not exited.
bool Child::running() { return pid_ >= 0 && ::waitpid(pid_, nullptr, WNOHANG) == 0; }

// Sends SIGTERM, then polls every 20 ms until timeout. When it returns false, pid_ is still set,
// so the destructor later sends SIGKILL. A waitpid error other than EINTR also counts as stopped.
bool Child::stop(std::chrono::milliseconds timeout) {
  if (pid_ < 0) return true;
  ::kill(pid_, SIGTERM);
  const auto giveUp = Clock::now() + timeout;
  while (Clock::now() < giveUp) {
    const pid_t ended = ::waitpid(pid_, nullptr, WNOHANG);
    if (ended == pid_ || (ended < 0 && errno != EINTR)) {
      pid_ = -1;
      return true;
    }
    std::this_thread::sleep_for(20ms);
  }
  return false;
}

std::string Child::log() const { return readFile(logPath_); }

std::string Child::logTail() const {
  const std::string text = log();
  // Keeps the last 2000 bytes, enough for an error message.
  constexpr size_t tail = 2000;
  return text.size() <= tail ? text : text.substr(text.size() - tail);
}

lb::Result<std::unique_ptr<Etcd>> Etcd::start() {
  lb::Result<TempDir> dir = TempDir::make("etcd");
  if (!dir) return lb::fail(dir.error());
  // One port for clients and one for peers; the data directory and log go in the TempDir, which
  // the returned Etcd owns with the child.
  const std::vector<int> ports = freePorts(2);
  if (ports.size() != 2) return lb::fail("no free ports for etcd");
  const std::string client = "http://127.0.0.1:" + std::to_string(ports[0]);
  const std::string peer = "http://127.0.0.1:" + std::to_string(ports[1]);
  auto child = Child::start(
      {"/usr/bin/etcd", "--name=n1", "--data-dir=" + dir->path() + "/data", "--listen-client-urls=" + client,
       "--advertise-client-urls=" + client, "--listen-peer-urls=" + peer, "--initial-advertise-peer-urls=" + peer,
       "--initial-cluster=n1=" + peer, "--logger=zap", "--log-outputs=stderr",
       // A loopback member elects itself in a fraction of a second with these.
       "--heartbeat-interval=10", "--election-timeout=100"},
      {}, dir->path() + "/etcd.log");
  if (!child) return lb::fail(child.error());

  etcd::Config config;
  config.endpoints = {client};
  config.requestTimeout = 500ms;
  auto kv = etcd::Client::connect(config);
  if (!kv) return lb::fail(kv.error());
  // Polls with a get every 20 ms, each try bounded by the 500 ms request timeout, for up to 15 s.
  // On failure the local child and dir are destroyed, which kills etcd and removes its directory.
  const auto giveUp = Clock::now() + 15s;
  while (!(*kv)->get("/health-probe")) {
    if (Clock::now() > giveUp) return lb::fail("etcd did not answer:\n" + (*child)->logTail());
    std::this_thread::sleep_for(20ms);
  }
  return std::unique_ptr<Etcd>(new Etcd(std::move(*dir), std::move(*child), client));
}

lb::Result<std::string> functionSignature(const std::string& binary, const std::string& name) {
  const std::string command = "nm -C --defined-only '" + binary + "'";
  FILE* nm = ::popen(command.c_str(), "r");
  if (nm == nullptr) return lb::fail(systemError("popen " + command));
  std::vector<std::string> found;
  std::string line;
  char buf[4096];
  // fgets may split a long line; pieces are joined until a newline ends it, and duplicates are
  // counted once.
  while (std::fgets(buf, sizeof buf, nm) != nullptr) {
    line += buf;
    if (line.empty() || line.back() != '\n') continue;
    line.pop_back();
    // "<address> <type> <name>"
    const size_t type = line.find(' ');
    const size_t start = type == std::string::npos ? std::string::npos : line.find(' ', type + 1);
    if (start != std::string::npos) {
      const std::string fn = line.substr(start + 1);
      if (fn.starts_with(name + "(") && (fn.ends_with(")") || fn.ends_with(") const")) &&
          std::ranges::find(found, fn) == found.end()) {
        found.push_back(fn);
      }
    }
    line.clear();
  }
  const int status = ::pclose(nm);
  if (status != 0) return lb::fail(command + " failed");
  if (found.size() != 1) {
    return lb::fail(binary + " has " + std::to_string(found.size()) + " functions named " + name +
                    " (inlined, or overloaded?)");
  }
  return found.front();
}

// strtod stops at the first blank, so this is the first field of /proc/loadavg, the one-minute
// average.
double loadAverage() { return std::strtod(readFile("/proc/loadavg").c_str(), nullptr); }

lb::Result<Usage> usageOf(pid_t pid) {
  const std::string proc = "/proc/" + std::to_string(pid);
  const std::string stat = readFile(proc + "/stat");
  // The command name may hold blanks: the fields are counted from its closing parenthesis.
  const size_t close = stat.rfind(')');
  if (close == std::string::npos) return lb::fail("cannot read " + proc + "/stat");
  // close + 2 skips ") ", so the stream starts at field 3.
  std::istringstream fields(stat.substr(close + 2));
  std::string skip;
  // Fields 3 to 13, then utime (14) and stime (15).
  for (int i = 3; i <= 13; ++i) fields >> skip;
  long utime = 0, stime = 0;
  fields >> utime >> stime;
  if (!fields) return lb::fail("cannot read " + proc + "/stat");

  Usage u;
  const long ticks = ::sysconf(_SC_CLK_TCK);
  // Clock ticks to milliseconds: at 100 ticks a second, 250 ticks give 2500 ms.
  u.cpu = std::chrono::milliseconds((utime + stime) * 1000 / ticks);
  std::error_code err;
  // Each thread's schedstat starts with its time on CPU in nanoseconds; the total sums every
  // thread listed.
  for (const auto& task : std::filesystem::directory_iterator(proc + "/task", err)) {
    u.onCpu +=
        std::chrono::nanoseconds(std::strtoll(readFile(task.path().string() + "/schedstat").c_str(), nullptr, 10));
  }
  std::istringstream status(readFile(proc + "/status"));
  for (std::string line; std::getline(status, line);) {
    // The offsets skip the field names; strtoll skips the padding and stops before the "kB" unit.
    if (line.starts_with("VmRSS:")) u.rssKiB = std::strtoll(line.c_str() + 6, nullptr, 10);
    if (line.starts_with("VmHWM:")) u.hwmKiB = std::strtoll(line.c_str() + 6, nullptr, 10);
    if (line.starts_with("RssAnon:")) u.anonKiB = std::strtoll(line.c_str() + 8, nullptr, 10);
  }
  return u;
}

}  // namespace bench
