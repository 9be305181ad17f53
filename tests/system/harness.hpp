#pragma once
// The pieces the system tests share: the daemon as a process with its pid,
// specs whose server names tell which write they came from, a record of what
// the Data Plane emulator committed, and readers of status records.

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "be/records.hpp"
#include "dataplane-emulator/emulator.hpp"
#include "support/etcd_client.hpp"
#include "support/process.hpp"

namespace systest {

// The daemon's configured prefix, and the spec root that follows from it.
inline constexpr const char* kPrefix = "/t/";
inline constexpr const char* kRoot = "/t/config";

// Key of the spec of load balancer `name` in group web, served by backend web--<name>--80.
std::string specKey(const std::string& name);
std::string statusKeyOf(const std::string& name);
std::string backendOf(const std::string& name);

// The server named "w<n>" is in the spec of write n and in no other, so the
// committed server list tells which write HAProxy received last.
std::string serverOfWrite(int n);
std::string specOfWrite(int n);

// Whether a log record is at warn level or above.
bool atWarnOrAbove(const std::string& record);

// lbsyncd as a child process, configured for kPrefix, with its pid for /proc.
class Daemon {
 public:
  // `env`: more variables, "NAME=value". measuredMemory: in a sanitizer
  // build, start the copy of the daemon that carries the heap probe
  // (heap_probe.cpp), for memoryKiB() and leaksFound().
  Daemon(const std::vector<std::string>& etcdEndpoints, const std::string& dataplaneURL,
         const std::vector<std::string>& env = {}, bool measuredMemory = false);
  ~Daemon();
  Daemon(const Daemon&) = delete;
  Daemon& operator=(const Daemon&) = delete;

  testsupport::Process& process() { return process_; }
  pid_t pid() const { return pid_; }
  std::string log() const { return process_.stderrText(); }
  // How often the log holds needle.
  size_t count(const std::string& needle) const;

  // The watch starts at the store's revision when it is created: writes a key
  // under the root, which the daemon skips, until it logs having seen one.
  bool awaitWatching(testsupport::EtcdClient& client);

  // The daemon's memory as the memory checks compare it, in KiB; 0 when it
  // cannot be read. In a plain build its resident set (VmRSS). Under a
  // sanitizer the resident set holds the sanitizer's own memory (the
  // quarantine of freed blocks, shadow memory), so it is the live heap that
  // the sanitizer's allocator counts; needs measuredMemory.
  long memoryKiB() const;
  // What memoryKiB() measures in this build.
  static const char* memoryMeasure();
  // Runs LeakSanitizer in the running daemon (needs measuredMemory): whether
  // it found leaked blocks, its report then in log(); nothing in a build
  // without LeakSanitizer.
  std::optional<bool> leaksFound() const;

 private:
  std::optional<long> askProbe(const char* question) const;

  std::string probeDir_;
  testsupport::Process process_;
  pid_t pid_ = -1;
};

// A metric of the etcd member at endpoint, such as
// etcd_debugging_mvcc_events_total; -1 when it cannot be read.
long etcdMetric(const std::string& endpoint, const std::string& name);

// Resident set size of a process in KiB (VmRSS), 0 when it cannot be read.
long residentKiB(pid_t pid);

// Each commit of the emulator as the backends whose servers it changed, written
// "backend=name,name" and joined with ";" when several changed.
class CommitLog {
 public:
  explicit CommitLog(dpemu::Backends seed);
  // For Options::onCommit; the CommitLog must outlive the emulator.
  std::function<void(const dpemu::Configuration&)> observer();
  std::vector<std::string> commits() const;
  size_t size() const;

 private:
  void record(const dpemu::Configuration& config);

  mutable std::mutex mu_;
  std::map<std::string, std::vector<std::string>> last_;  // backend → server names
  std::vector<std::string> commits_;
};

// The commit that write n of load balancer `name` should make.
std::string expectedCommit(const std::string& name, int n);

// "" when both lists are equal, otherwise where and how they first differ.
std::string firstDifference(const std::vector<std::string>& want, const std::vector<std::string>& got);

// The stored status record of `name`, when there is one that decodes.
std::optional<be::lbStatus> statusOf(etcd::KV& kv, const std::string& name);
// Waits until the status record of `name` reports spec version `version`.
bool awaitStatus(etcd::KV& kv, const std::string& name, int64_t version,
                 std::chrono::milliseconds timeout = std::chrono::seconds(30));

// Every value ever put under `key`, oldest first, read from the store's history
// by etcdctl: independent of the client under test.
std::vector<std::string> putHistory(const std::vector<std::string>& endpoints, const std::string& key);

// Puts value under key once: a put that failed but landed all the same (its
// answer was lost) is not repeated, so the key's version counts the writes.
bool putOnce(testsupport::EtcdClient& client, const std::string& key, const std::string& value);

std::unique_ptr<testsupport::EtcdClient> connect(const std::vector<std::string>& endpoints);

}  // namespace systest
