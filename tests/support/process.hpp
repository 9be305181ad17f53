#pragma once
// A child process for tests and benchmarks: started with chosen arguments and
// environment, its output collected in files, killed when the object goes
// and when the thread that started it ends.

#include <sys/types.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "support/temp_dir.hpp"

namespace testsupport {

class Process {
 public:
  // Starts argv[0] (a path: no search) with exactly the environment given
  // ("NAME=value"), its standard output and error in files of its own. What
  // the process cannot be started without (a directory, a file, fork)
  // aborts with the cause.
  Process(std::vector<std::string> argv, std::vector<std::string> env);
  // The same, with standard output and error both appended to `logPath`,
  // which outlives the process: a server started again on the same file
  // keeps one log.
  Process(std::vector<std::string> argv, std::vector<std::string> env, const std::string& logPath);
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;
  ~Process();

  // The exit status once the process has ended, or nothing after the timeout.
  // A process ended by a signal gives 128 + the signal number.
  std::optional<int> wait(std::chrono::milliseconds timeout);
  void kill();
  bool running();
  // Sends sig to the process itself (not its group).
  void signal(int sig);
  // The signal that ended the process, once it has ended by one.
  std::optional<int> termSignal() const { return termSignal_; }
  pid_t pid() const { return pid_; }

  // What the process wrote so far (with a log file, both give the log).
  std::string stdoutText() const;
  std::string stderrText() const;
  // Waits until standard error holds needle; false after the timeout.
  bool waitForStderr(const std::string& needle, std::chrono::milliseconds timeout);

 private:
  void start(std::vector<std::string>& argv, std::vector<std::string>& env, int outFd, int errFd);

  pid_t pid_ = -1;
  std::optional<int> status_;
  std::optional<int> termSignal_;
  std::optional<TempDir> dir_;  // holds the output files, unless they go to a log of the caller's
  std::string outPath_;
  std::string errPath_;
};

// Runs a process to its end and gives (status, stdout, stderr).
struct Finished {
  int status;
  std::string out;
  std::string err;
};
Finished run(std::vector<std::string> argv, std::vector<std::string> env,
             std::chrono::milliseconds timeout = std::chrono::seconds(30));

}  // namespace testsupport
