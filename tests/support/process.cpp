/*
 * Starts a child with fork and execve, with stdin on /dev/null and stdout and stderr on files. The
 * files sit in a private temporary directory, or output is appended to a caller's log. wait polls
 * waitpid without blocking and caches the result in status_, which kill, signal and running
 * consult before acting. Output is read by rereading the files, and run combines starting, waiting
 * and reading both outputs.
 */
#include "support/process.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>
#include <utility>

#include "support/files.hpp"

namespace testsupport {

namespace {

[[noreturn]] void abortWith(const std::string& what) {
  std::fprintf(stderr, "testsupport::Process: %s: %s\n", what.c_str(), std::strerror(errno));
  std::abort();
}

int openOrAbort(const std::string& path, int flags) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | flags, 0600);
  if (fd < 0) abortWith("open " + path);
  return fd;
}

// The pointers point into strings, which must outlive the result and must not be resized. The
// trailing nullptr ends the list, as execve requires.
std::vector<char*> pointers(std::vector<std::string>& strings) {
  std::vector<char*> out;
  for (std::string& s : strings) out.push_back(s.data());
  out.push_back(nullptr);
  return out;
}

}  // namespace

Process::Process(std::vector<std::string> argv, std::vector<std::string> env) : dir_(std::in_place, "lbsyncd-proc") {
  if (dir_->path().empty()) abortWith("mkdtemp");
  outPath_ = dir_->path() + "/stdout";
  errPath_ = dir_->path() + "/stderr";
  start(argv, env, openOrAbort(outPath_, O_TRUNC), openOrAbort(errPath_, O_TRUNC));
}

Process::Process(std::vector<std::string> argv, std::vector<std::string> env, const std::string& logPath)
    : outPath_(logPath), errPath_(logPath) {
  const int fd = openOrAbort(logPath, O_APPEND);
  start(argv, env, fd, fd);
}

void Process::start(std::vector<std::string>& argv, std::vector<std::string>& env, int outFd, int errFd) {
  // A sanitizer build of the child reads its options (suppressions among
  // them) from the environment, whatever environment the test chose.
  for (const char* name : {"ASAN_OPTIONS", "UBSAN_OPTIONS", "TSAN_OPTIONS", "LSAN_OPTIONS"}) {
    if (const char* value = std::getenv(name)) env.push_back(std::string(name) + "=" + value);
  }
  // The pointer arrays are built before fork, so the child only makes system calls before execve.
  std::vector<char*> args = pointers(argv);
  std::vector<char*> envp = pointers(env);
  pid_ = fork();
  if (pid_ == 0) {
    // A crashed test or benchmark leaves no server behind.
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    const int devnull = open("/dev/null", O_RDONLY);
    dup2(devnull, 0);
    dup2(outFd, 1);
    dup2(errFd, 2);
    // A group of its own lets kill reach any processes the child starts, through the negative pid.
    setpgid(0, 0);
    execve(args[0], args.data(), envp.data());
    // Reached only when execve fails, so wait then reports 127.
    _exit(127);
  }
  if (pid_ < 0) abortWith("fork " + argv.front());
  // The parent closes its copies. With a log file, outFd and errFd are the same descriptor and are
  // closed once.
  close(outFd);
  if (errFd != outFd) close(errFd);
}

Process::~Process() { kill(); }

std::optional<int> Process::wait(std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!status_) {
    int st = 0;
    const pid_t r = waitpid(pid_, &st, WNOHANG);
    if (r == pid_) {
      // An exit(3) gives 3, and death by SIGKILL (9) gives 137.
      status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
      if (WIFSIGNALED(st)) termSignal_ = WTERMSIG(st);
      break;
    }
    if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return status_;
}

bool Process::running() { return !wait(std::chrono::milliseconds(0)); }

void Process::kill() {
  // The child may not have reached setpgid yet, in which case the group kill finds nothing, so the
  // child is also killed by its pid.
  if (pid_ > 0 && !status_) {
    ::kill(-pid_, SIGKILL);
    ::kill(pid_, SIGKILL);
    // Waiting reaps the child and sets status_, so later calls do nothing.
    wait(std::chrono::seconds(10));
  }
}

void Process::signal(int sig) {
  if (pid_ > 0 && !status_) ::kill(pid_, sig);
}

// Each call rereads the file, so a polling caller sees output as it arrives. A failed read gives
// an empty string.
std::string Process::stdoutText() const { return readFile(outPath_).value_or(""); }
std::string Process::stderrText() const { return readFile(errPath_).value_or(""); }

bool Process::waitForStderr(const std::string& needle, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (stderrText().find(needle) == std::string::npos) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

Finished run(std::vector<std::string> argv, std::vector<std::string> env, std::chrono::milliseconds timeout) {
  Process p(std::move(argv), std::move(env));
  const std::optional<int> status = p.wait(timeout);
  // A child still running at the timeout gives status -1 with its output so far, and the
  // destructor of p then kills it.
  return Finished{status.value_or(-1), p.stdoutText(), p.stderrText()};
}

}  // namespace testsupport
