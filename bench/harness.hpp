#pragma once
// What the end-to-end benchmarks run against: child processes (etcd, the
// daemon) with their output in files, a throw-away etcd, and the daemon's
// resource use as /proc reports it.

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "util/error.hpp"

namespace bench {

using Clock = std::chrono::steady_clock;

// A directory under $TMPDIR (or /tmp), removed with everything in it when the object goes.
class TempDir {
 public:
  static lb::Result<TempDir> make(const std::string& tag);
  TempDir(TempDir&& other) noexcept;
  TempDir& operator=(TempDir&&) = delete;
  ~TempDir();
  const std::string& path() const { return path_; }

 private:
  explicit TempDir(std::string path) : path_(std::move(path)) {}
  std::string path_;
};

// Ports on 127.0.0.1 that were free a moment ago, all different.
std::vector<int> freePorts(size_t count);

// A child process with exactly the environment given, its standard output
// and error appended to one file; killed when the object goes.
class Child {
 public:
  static lb::Result<std::unique_ptr<Child>> start(const std::vector<std::string>& argv,
                                                  const std::vector<std::string>& env, const std::string& logPath);
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
  ~Child();

  pid_t pid() const { return pid_; }
  bool running();
  // Sends SIGTERM and waits for the end, up to `timeout`; true when it ended.
  bool stop(std::chrono::milliseconds timeout);
  std::string log() const;
  // The last lines of the log, for error messages.
  std::string logTail() const;

 private:
  Child(pid_t pid, std::string logPath) : pid_(pid), logPath_(std::move(logPath)) {}
  pid_t pid_;
  std::string logPath_;
};

// A single-member etcd on free loopback ports with a data dir of its own.
class Etcd {
 public:
  // Starts etcd and waits until it answers a read.
  static lb::Result<std::unique_ptr<Etcd>> start();
  const std::string& endpoint() const { return endpoint_; }

 private:
  Etcd(TempDir dir, std::unique_ptr<Child> child, std::string endpoint)
      : dir_(std::move(dir)), child_(std::move(child)), endpoint_(std::move(endpoint)) {}
  TempDir dir_;
  std::unique_ptr<Child> child_;
  std::string endpoint_;
};

// The demangled name of the one function of `binary` (as nm -C lists it)
// whose name is `name` followed by its parameter list: what callgrind's
// options that name a function want, in full.
lb::Result<std::string> functionSignature(const std::string& binary, const std::string& name);

// The 1-minute load average.
double loadAverage();

// What the kernel accounts to a process.
struct Usage {
  std::chrono::milliseconds cpu{0};   // user + system time, in clock ticks
  std::chrono::nanoseconds onCpu{0};  // time on a CPU as the scheduler counts it, summed over the live threads
  int64_t rssKiB = 0;                 // resident now
  int64_t anonKiB = 0;                // of which private memory, not pages of mapped files
  int64_t hwmKiB = 0;                 // resident at most, so far
};
lb::Result<Usage> usageOf(pid_t pid);

}  // namespace bench
