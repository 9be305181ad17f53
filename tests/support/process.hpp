#pragma once
// A child process for tests: started with chosen arguments and environment,
// its standard error collected in a file, killed when the object goes.

#include <sys/types.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

namespace testsupport {

class Process {
 public:
  // Starts argv[0] with exactly the environment given ("NAME=value").
  Process(std::vector<std::string> argv, std::vector<std::string> env);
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

  std::string stdoutText() const;
  std::string stderrText() const;
  // Waits until standard error holds needle; false after the timeout.
  bool waitForStderr(const std::string& needle, std::chrono::milliseconds timeout);

 private:
  pid_t pid_ = -1;
  std::optional<int> status_;
  std::optional<int> termSignal_;
  std::string dir_;
};

// Runs a process to its end and gives (status, stdout, stderr).
struct Finished {
  int status;
  std::string out;
  std::string err;
};
Finished run(std::vector<std::string> argv, std::vector<std::string> env,
             std::chrono::milliseconds timeout = std::chrono::seconds(30));

// A free TCP port on 127.0.0.1, for a server the test is about to start.
int freePort();

}  // namespace testsupport
