#pragma once
// The daemon's dealings with the service manager: readiness and status
// through the notify protocol, and an orderly stop on SIGTERM and SIGINT.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>

#include "logutil/logger.hpp"
#include "util/error.hpp"

namespace service {

// Tells the service manager READY=1 once both watches are open, or
// `readyAtLatest` after it was made if they are not open by then (an etcd
// that is down must not hold the host's boot: the watches open when it
// answers); STOPPING=1 when a stop begins; and a STATUS= line saying what is
// watched, whether etcd is unreachable, and what became of the last spec
// document. Without NOTIFY_SOCKET in the environment nothing is sent. Safe
// for use from several threads.
class Notifier {
 public:
  Notifier(std::string specPrefix, std::chrono::milliseconds readyAtLatest);

  void specWatchOpen();
  void blocklistWatchOpen();
  void outcome(const std::string& group, const std::string& name, int64_t version, const lb::Result<>& outcome);
  // etcd's outage warning (`note` says for how long, and each endpoint's
  // cause) and the note that ends it.
  void etcdUnreachable(std::string_view note);
  void etcdReachable();
  void stopping(std::string_view signal);

 private:
  // Marks one watch open; READY=1 goes out once, when both are.
  void watchOpen(bool& open);
  // READY=1 while the watches wait for etcd, once `readyAtLatest` has passed.
  void readyAtDeadline(const std::stop_token& stop, std::chrono::steady_clock::time_point deadline);
  // Sends `state` with the current STATUS= line; mu_ held.
  void send(std::string_view state);
  std::string statusLine() const;

  const std::string specPrefix_;
  std::mutex mu_;
  std::condition_variable_any readyChanged_;
  bool specOpen_ = false;
  bool blocklistOpen_ = false;
  bool ready_ = false;
  std::string stopping_;     // the signal's name once a stop has begun
  std::string outage_;       // etcd's outage warning while it lasts
  std::string last_;         // what became of the last document
  std::jthread readyTimer_;  // last, so that it stops before the rest goes
};

// Takes SIGTERM and SIGINT on a thread of its own. The first one requests the
// stop (after calling onStop); if the process has not ended `bound` later, or
// when a second signal comes, the process ends at once by that signal, after
// calling onForcedEnd (which must be quick, and safe beside the work it cuts).
class StopSignals {
 public:
  // Blocks SIGTERM and SIGINT in the calling thread, so that threads started
  // later inherit the block and only this object's thread takes them. Call
  // before any other thread exists.
  static void block();

  StopSignals(logutil::Logger log, std::chrono::milliseconds bound, std::function<void(std::string_view signal)> onStop,
              std::function<void()> onForcedEnd = {});
  ~StopSignals();
  StopSignals(const StopSignals&) = delete;
  StopSignals& operator=(const StopSignals&) = delete;

  std::stop_token token() const { return stop_.get_token(); }

  // The work has wound down: ends the process by the signal that asked for
  // the stop, as a process without a handler would have ended.
  [[noreturn]] void finish();

 private:
  void run();

  logutil::Logger log_;
  const std::chrono::milliseconds bound_;
  std::function<void(std::string_view)> onStop_;
  std::function<void()> onForcedEnd_;
  std::stop_source stop_;
  std::atomic<int> signal_{0};
  std::atomic<bool> closing_{false};
  std::thread thread_;
};

}  // namespace service
