/*
 * Shared helpers for the system tests. They name keys, backends and spec contents after a write
 * number, run the daemon binary as a child process whose log can be searched, poll etcd for status
 * records, read etcd metrics and key history, and record the emulator's commits. A spec made by
 * specOfWrite(n) names the server serverOfWrite(n), so a test can derive the expected commit and
 * status from n alone. Daemon finds the child's pid by scanning /proc, and in a heap-probe build
 * it questions the probe over a Unix socket in a temporary directory. CommitLog is filled by the
 * emulator's commit callback under a mutex and read by the test thread.
 */
#include "system/harness.hpp"

#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "support/files.hpp"

namespace systest {

// Records are JSON lines with level as the first key. Only a match at the start counts, so a
// message that merely contains this text does not.
bool atWarnOrAbove(const std::string& record) {
  return record.starts_with(R"({"level":"warn")") || record.starts_with(R"({"level":"error")") ||
         record.starts_with(R"({"level":"fatal")");
}

using namespace std::chrono_literals;

namespace {

// An empty first part leaves out empty, so the next part gets no separator: {"", "a"} gives "a".
std::string joined(const std::vector<std::string>& parts, const std::string& sep) {
  std::string out;
  for (const std::string& p : parts) out += (out.empty() ? "" : sep) + p;
  return out;
}

// The parent pid from /proc/<pid>/stat; the command name before it may hold
// blanks and parentheses, so the fields are read after its last ")".
pid_t parentOf(pid_t pid) {
  // A missing file gives an empty string and so -1.
  const std::string stat = testsupport::readFile("/proc/" + std::to_string(pid) + "/stat").value_or("");
  const size_t close = stat.rfind(')');
  if (close == std::string::npos) return -1;
  std::istringstream rest(stat.substr(close + 1));
  std::string state;
  pid_t ppid = -1;
  // After the ")" come the state and then the parent pid: "1234 (a b) S 99 ..." yields 99.
  rest >> state >> ppid;
  return ppid;
}

// The child of this process that runs `exe`; -1 until it has called exec.
pid_t childRunning(const std::filesystem::path& exe) {
  pid_t found = -1;
  DIR* proc = opendir("/proc");
  if (proc == nullptr) return -1;
  while (dirent* entry = readdir(proc)) {
    // atoi gives 0 for non-numeric entries such as "self", and those are skipped.
    const pid_t pid = static_cast<pid_t>(std::atoi(entry->d_name));
    if (pid <= 0 || parentOf(pid) != getpid()) continue;
    std::error_code ec;
    // Compared with the canonical exe path. If several children run it, the last one in directory
    // order is returned.
    if (std::filesystem::read_symlink("/proc/" + std::to_string(pid) + "/exe", ec) == exe) found = pid;
  }
  closedir(proc);
  return found;
}

#ifdef LBSYNCD_HEAP_PROBE_BIN
// kSanitized picks both the binary to run and the way memory is measured.
constexpr bool kSanitized = true;
constexpr const char* kProbedBin = LBSYNCD_HEAP_PROBE_BIN;
#else
constexpr bool kSanitized = false;
constexpr const char* kProbedBin = LBSYNCD_BIN;
#endif

// mkdtemp fills in the X's in place. On failure the empty string means no probe, as in a build
// without one.
std::string makeTempDir() {
  char tmpl[] = "/tmp/lbsyncd-probe-XXXXXX";
  return mkdtemp(tmpl) != nullptr ? tmpl : "";
}

// The daemon binary: the copy with the heap probe when it is to answer in probeDir.
const char* daemonBin(const std::string& probeDir) { return probeDir.empty() ? LBSYNCD_BIN : kProbedBin; }

// Adds the key prefix to the caller's environment and, when probing, the socket path the probe
// listens on.
std::vector<std::string> daemonEnv(std::vector<std::string> env, const std::string& probeDir) {
  env.push_back(std::string("ETCD_PREFIX=") + kPrefix);
  if (!probeDir.empty()) env.push_back("LBSYNCD_HEAP_PROBE=" + probeDir + "/socket");
  return env;
}

}  // namespace

// E.g. "a1" gives kRoot + "/web/a1/spec", and backendOf("a1") gives "web--a1--80".
std::string specKey(const std::string& name) { return std::string(kRoot) + "/web/" + name + "/spec"; }
std::string statusKeyOf(const std::string& name) { return std::string(kRoot) + "/web/" + name + "/status"; }
std::string backendOf(const std::string& name) { return "web--" + name + "--80"; }

std::string serverOfWrite(int n) { return "w" + std::to_string(n); }

std::string specOfWrite(int n) {
  return R"({"80":{"endpoints":{")" + serverOfWrite(n) + R"(":{"address":"10.0.0.1","port":)" +
         std::to_string(8000 + n % 1000) + "}}}}";
}

// A probe directory is made only when memory is to be measured in a heap-probe build; otherwise
// the plain binary runs without a probe.
Daemon::Daemon(const std::vector<std::string>& etcdEndpoints, const std::string& dataplaneURL,
               const std::vector<std::string>& env, bool measuredMemory)
    : probeDir_(measuredMemory && kSanitized ? makeTempDir() : ""),
      process_({daemonBin(probeDir_), "-etcd-endpoints", joined(etcdEndpoints, ","), "-dataplane-url", dataplaneURL},
               daemonEnv(env, probeDir_)) {
  const std::filesystem::path exe = std::filesystem::canonical(daemonBin(probeDir_));
  // Up to 500 tries 10 ms apart, about 5 s. If the child is never seen, pid_ stays negative.
  for (int i = 0; i < 500 && pid_ < 0; ++i) {
    pid_ = childRunning(exe);
    if (pid_ < 0) std::this_thread::sleep_for(10ms);
  }
}

// Kills the process before removing the directory that holds the probe's socket.
Daemon::~Daemon() {
  process_.kill();
  std::error_code ignored;
  if (!probeDir_.empty()) std::filesystem::remove_all(probeDir_, ignored);
}

// Sends the question and reads until the probe closes the connection, then parses the reply. Gives
// nullopt without a probe, for a path too long for sun_path, or when nothing comes back.
std::optional<long> Daemon::askProbe(const char* question) const {
  if (probeDir_.empty()) return std::nullopt;
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  const std::string path = probeDir_ + "/socket";
  // The >= leaves room for the terminating NUL, which addr{} already zeroed.
  if (path.size() >= sizeof addr.sun_path) return std::nullopt;
  std::copy(path.begin(), path.end(), addr.sun_path);
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  std::string reply;
  if (fd >= 0 && ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
      ::send(fd, question, std::strlen(question), MSG_NOSIGNAL) > 0) {
    char buf[64];
    for (ssize_t n; (n = ::recv(fd, buf, sizeof buf, 0)) > 0;) reply.append(buf, static_cast<size_t>(n));
  }
  if (fd >= 0) ::close(fd);
  if (reply.empty()) return std::nullopt;
  // atol reads the leading number, so a non-numeric reply gives 0.
  return std::atol(reply.c_str());
}

// Without the probe, the resident set from /proc. With it, the live heap in bytes converted to
// KiB, or 0 when the probe gives no positive answer.
long Daemon::memoryKiB() const {
  if (!kSanitized) return residentKiB(pid_);
  const std::optional<long> bytes = askProbe("heap");
  return bytes && *bytes > 0 ? *bytes / 1024 : 0;
}

const char* Daemon::memoryMeasure() { return kSanitized ? "live heap" : "VmRSS"; }

// A negative answer means the probe could not tell.
std::optional<bool> Daemon::leaksFound() const {
  const std::optional<long> found = askProbe("leaks");
  if (!found || *found < 0) return std::nullopt;
  return *found != 0;
}

size_t Daemon::count(const std::string& needle) const {
  const std::string text = log();
  size_t n = 0;
  // Matches don't overlap: the search resumes after each match, so "aa" is counted once in "aaa".
  for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + needle.size())) ++n;
  return n;
}

// Each try puts a key under the root and waits 100 ms for the daemon to log that it skipped it;
// 100 tries take about 10 s.
bool Daemon::awaitWatching(testsupport::EtcdClient& client) {
  for (int i = 0; i < 100; ++i) {
    (void)client.put(std::string(kRoot) + "/ready", "");
    if (process_.waitForStderr("skipping event", 100ms)) return true;
  }
  return false;
}

// Fetches /metrics over HTTP/1.0 from the loopback address at the endpoint's port, reading until
// the server closes. Gives -1 when the connection fails or the metric is absent.
long etcdMetric(const std::string& endpoint, const std::string& name) {
  const int port = std::stoi(endpoint.substr(endpoint.rfind(':') + 1));
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<uint16_t>(port));
  std::string answer;
  if (fd >= 0 && ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
    const std::string request = "GET /metrics HTTP/1.0\r\nHost: 127.0.0.1\r\n\r\n";
    if (::send(fd, request.data(), request.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(request.size())) {
      char buf[16 * 1024];
      for (ssize_t n; (n = ::recv(fd, buf, sizeof buf, 0)) > 0;) answer.append(buf, static_cast<size_t>(n));
    }
  }
  if (fd >= 0) ::close(fd);
  // The leading newline and trailing blank match the whole name at a line start, so a longer name
  // with the same prefix is not taken.
  const std::string line = "\n" + name + " ";
  const size_t at = answer.find(line);
  return at == std::string::npos ? -1 : std::atol(answer.c_str() + at + line.size());
}

// The line reads like "VmRSS:   1234 kB". atol skips the blanks after the 6-character tag and
// stops at " kB". Gives 0 when the file or line is missing.
long residentKiB(pid_t pid) {
  std::istringstream status(testsupport::readFile("/proc/" + std::to_string(pid) + "/status").value_or(""));
  for (std::string line; std::getline(status, line);) {
    if (line.starts_with("VmRSS:")) return std::atol(line.c_str() + 6);
  }
  return 0;
}

// Seeds the last-seen names per backend, so the first commit records only backends that differ
// from the seed.
CommitLog::CommitLog(dpemu::Backends seed) {
  for (const auto& [backend, servers] : seed) {
    for (const dpemu::Server& s : servers) last_[backend].push_back(s.name);
  }
}

std::function<void(const dpemu::Configuration&)> CommitLog::observer() {
  return [this](const dpemu::Configuration& config) { record(config); };
}

// Appends one entry per commit: each changed backend as "backend=name1,name2", joined by ";", or
// "" when nothing changed. Writing w1 to web--a1--80 gives "web--a1--80=w1", which equals
// expectedCommit("a1", 1).
void CommitLog::record(const dpemu::Configuration& config) {
  std::vector<std::string> changed;
  // The emulator calls this from its own thread while the test reads commits().
  std::lock_guard lock(mu_);
  for (const auto& [backend, servers] : config.backends) {
    std::vector<std::string> names;
    for (const dpemu::Server& s : servers) names.push_back(s.name);
    std::vector<std::string>& last = last_[backend];
    if (names == last) continue;
    changed.push_back(backend + "=" + joined(names, ","));
    last = std::move(names);
  }
  commits_.push_back(joined(changed, ";"));
}

std::vector<std::string> CommitLog::commits() const {
  std::lock_guard lock(mu_);
  return commits_;
}

size_t CommitLog::size() const {
  std::lock_guard lock(mu_);
  return commits_.size();
}

std::string expectedCommit(const std::string& name, int n) { return backendOf(name) + "=" + serverOfWrite(n); }

// Gives "" when the vectors are equal. Otherwise it describes the first index that differs, with
// "(nothing)" for the side that ran out.
std::string firstDifference(const std::vector<std::string>& want, const std::vector<std::string>& got) {
  for (size_t i = 0; i < std::max(want.size(), got.size()); ++i) {
    const std::string w = i < want.size() ? want[i] : "(nothing)";
    const std::string g = i < got.size() ? got[i] : "(nothing)";
    if (w != g) {
      return "at " + std::to_string(i) + " of " + std::to_string(want.size()) + " expected, " +
             std::to_string(got.size()) + " seen: expected " + w + ", saw " + g;
    }
  }
  return "";
}

// nullopt when the get fails, the key is absent, or the value does not decode.
std::optional<be::lbStatus> statusOf(etcd::KV& kv, const std::string& name) {
  auto got = kv.get(statusKeyOf(name));
  if (!got || got->empty()) return std::nullopt;
  auto status = be::decodeStatus(got->front().value);
  if (!status) return std::nullopt;
  return *status;
}

// Polls every 20 ms. Only an exact version counts, so a later version does not satisfy it either.
bool awaitStatus(etcd::KV& kv, const std::string& name, int64_t version, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    if (auto s = statusOf(kv, name); s && s->SpecVersion == version) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(20ms);
  }
}

std::vector<std::string> putHistory(const std::vector<std::string>& endpoints, const std::string& key) {
  // A watch from revision 1 replays the key's history and then waits for
  // more: the time-out ends it once the replay is out.
  const auto done = testsupport::run(
      {"/usr/bin/etcdctl", "--endpoints=" + joined(endpoints, ","), "watch", "--rev=1", key}, {"ETCDCTL_API=3"}, 3s);
  std::istringstream out(done.out);
  std::vector<std::string> values;
  // The output is read in groups of three lines (type, key, value), and only PUT values are kept,
  // in the order printed.
  for (std::string type, k, value; std::getline(out, type) && std::getline(out, k) && std::getline(out, value);) {
    if (type == "PUT") values.push_back(value);
  }
  return values;
}

// A put whose answer was lost may still have landed, so reading the same value back counts as done
// and avoids writing it twice. A key that already held the value also returns true. At most 100
// tries, 100 ms apart.
bool putOnce(testsupport::EtcdClient& client, const std::string& key, const std::string& value) {
  for (int attempt = 0; attempt < 100; ++attempt) {
    if (client.put(key, value)) return true;
    if (auto got = client.get(key); got && !got->empty() && got->front().value == value) return true;
    std::this_thread::sleep_for(100ms);
  }
  return false;
}

// Gives nullptr when the client cannot be made.
std::unique_ptr<testsupport::EtcdClient> connect(const std::vector<std::string>& endpoints) {
  etcd::Config config;
  config.endpoints = endpoints;
  auto client = testsupport::EtcdClient::connect(config);
  return client ? std::move(*client) : nullptr;
}

}  // namespace systest
