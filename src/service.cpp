#include "service.hpp"

#include <pthread.h>
#include <systemd/sd-daemon.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <ctime>

#include "util/quote.hpp"

namespace service {
namespace {

// Long enough for an operator's glance at `systemctl status`.
constexpr size_t kMaxErrorText = 200;

// The service manager drops, unread, every notify datagram longer than its
// buffer (systemd's NOTIFY_BUFFER_MAX), with whatever fields it carried.
constexpr size_t kMaxDatagram = 4096;

constexpr std::string_view kCutMark = "...";

// The length of text's longest start of at most max bytes that does not
// end inside a UTF-8 sequence.
size_t characterBoundary(std::string_view text, size_t max) {
  if (text.size() <= max) return text.size();
  while (max > 0 && (static_cast<unsigned char>(text[max]) & 0xC0) == 0x80) --max;
  return max;
}

// text in at most max bytes: cut between characters, the cut marked.
std::string cutToFit(std::string_view text, size_t max) {
  if (text.size() <= max) return std::string(text);
  if (max < kCutMark.size()) return std::string(text.substr(0, characterBoundary(text, max)));
  return std::string(text.substr(0, characterBoundary(text, max - kCutMark.size()))) + std::string(kCutMark);
}

// The error text of a failed document, and a key's elements, can be long:
// their start is enough.
std::string shortened(std::string_view text) { return cutToFit(text, kMaxErrorText + kCutMark.size()); }

// Code points that Unicode sets aside for a program's own use: the last two
// of every plane and U+FDD0..U+FDEF. The service manager refuses a message
// holding one.
bool nonCharacter(char32_t c) { return (c & 0xFFFE) == 0xFFFE || (c >= 0xFDD0 && c <= 0xFDEF); }

// The status line carries texts from etcd keys and from peers. A line break
// in one would end the STATUS= assignment and start a field of the sender's
// choosing (MAINPID=, NOTIFYACCESS=, ...), so every control character (C0
// and C1) becomes a space; bytes that are not UTF-8, and non-characters,
// become U+FFFD, since the service manager drops a message that is not
// UTF-8 clean.
std::string safeLine(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size();) {
    const lb::Rune r = lb::decodeRune(text, i);
    if (!r.valid() || nonCharacter(r.value)) {
      out += "\uFFFD";
    } else if (r.value < 0x20 || (r.value >= 0x7F && r.value <= 0x9F)) {
      out += ' ';
    } else {
      out.append(text.substr(i, r.size));
    }
    i += r.size;
  }
  return out;
}

std::string_view signalName(int sig) { return sig == SIGINT ? "SIGINT" : sig == SIGTERM ? "SIGTERM" : "signal"; }

sigset_t stopSignals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGINT);
  return set;
}

// Ends the process as the signal's default action does, so that the service
// manager sees the status it expects for that signal.
[[noreturn]] void dieBy(int sig) {
  if (sig == 0) _exit(0);
  signal(sig, SIG_DFL);
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, sig);
  pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
  raise(sig);
  _exit(128 + sig);
}

// Waits for one of the stop signals until `deadline` (none: for ever); 0 after the deadline.
int awaitSignal(const sigset_t& set, const std::chrono::steady_clock::time_point* deadline) {
  for (;;) {
    int got;
    if (deadline == nullptr) {
      got = sigwaitinfo(&set, nullptr);
    } else {
      const auto left = std::max(*deadline - std::chrono::steady_clock::now(), std::chrono::steady_clock::duration{});
      const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(left).count();
      const timespec ts{static_cast<time_t>(ns / 1'000'000'000), static_cast<long>(ns % 1'000'000'000)};
      got = sigtimedwait(&set, nullptr, &ts);
    }
    if (got > 0) return got;
    if (errno == EAGAIN) return 0;
    // EINTR: another signal's handler ran; wait on.
  }
}

}  // namespace

Notifier::Notifier(std::string specPrefix, std::chrono::milliseconds readyAtLatest)
    : specPrefix_(std::move(specPrefix)) {
  std::lock_guard lock(mu_);
  send("");
  if (getenv("NOTIFY_SOCKET") != nullptr) {
    const auto deadline = std::chrono::steady_clock::now() + readyAtLatest;
    readyTimer_ = std::jthread([this, deadline](const std::stop_token& stop) { readyAtDeadline(stop, deadline); });
  }
}

void Notifier::readyAtDeadline(const std::stop_token& stop, std::chrono::steady_clock::time_point deadline) {
  std::unique_lock lock(mu_);
  readyChanged_.wait_until(lock, stop, deadline, [this] { return ready_; });
  if (ready_ || stop.stop_requested()) return;
  ready_ = true;
  send("READY=1\n");
}

void Notifier::specWatchOpen() { watchOpen(specOpen_); }

void Notifier::blocklistWatchOpen() { watchOpen(blocklistOpen_); }

void Notifier::watchOpen(bool& open) {
  std::lock_guard lock(mu_);
  open = true;
  if (!ready_ && specOpen_ && blocklistOpen_) {
    ready_ = true;
    readyChanged_.notify_all();
    send("READY=1\n");
  } else if (specOpen_ && blocklistOpen_) {
    send("");  // open after the readiness deadline: the status says so
  }
}

void Notifier::outcome(const std::string& group, const std::string& name, int64_t version,
                       const lb::Result<>& outcome) {
  std::lock_guard lock(mu_);
  last_ = "last spec " + shortened(group) + "/" + shortened(name) + " version " + std::to_string(version);
  last_ += outcome ? " applied" : " failed: " + shortened(outcome.error().text());
  send("");
}

void Notifier::etcdUnreachable(std::string_view note) {
  std::lock_guard lock(mu_);
  outage_ = note;
  send("");
}

void Notifier::etcdReachable() {
  std::lock_guard lock(mu_);
  outage_.clear();
  send("");
}

void Notifier::stopping(std::string_view signal) {
  std::lock_guard lock(mu_);
  stopping_ = signal;
  send("STOPPING=1\n");
}

std::string Notifier::statusLine() const {
  std::string line;
  if (!stopping_.empty()) {
    line = "stopping on " + stopping_;
  } else if (!outage_.empty()) {
    line = shortened(outage_);
  } else if (!specOpen_ || !blocklistOpen_) {
    line = "waiting for etcd to open the watches";
  } else {
    line = "watching " + specPrefix_;
  }
  line += "; " + (last_.empty() ? std::string("no spec handled yet") : last_);
  return line;
}

void Notifier::send(std::string_view state) {
  // Nothing to tell: no service manager listens, and the call would only fail.
  if (getenv("NOTIFY_SOCKET") == nullptr) return;
  // The protocol's own fields go first, and the status takes what room is
  // left, so that no length of a text can cost the manager READY=1 or
  // STOPPING=1.
  constexpr std::string_view kStatus = "STATUS=";
  const size_t room = kMaxDatagram - state.size() - kStatus.size();
  const std::string message = std::string(state) + std::string(kStatus) + cutToFit(safeLine(statusLine()), room);
  sd_notify(0, message.c_str());
}

void StopSignals::block() {
  const sigset_t set = stopSignals();
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

StopSignals::StopSignals(logutil::Logger log, std::chrono::milliseconds bound,
                         std::function<void(std::string_view signal)> onStop, std::function<void()> onForcedEnd)
    : log_(std::move(log)), bound_(bound), onStop_(std::move(onStop)), onForcedEnd_(std::move(onForcedEnd)) {
  thread_ = std::thread([this] { run(); });
}

StopSignals::~StopSignals() {
  // The thread is waiting for a signal: one sent to it alone wakes it. It
  // is blocked there, so the signal is taken by sigwaitinfo, not delivered.
  closing_ = true;
  pthread_kill(thread_.native_handle(), SIGTERM);  // NOLINT(bugprone-bad-signal-to-kill-thread)
  thread_.join();
}

void StopSignals::run() {
  const sigset_t set = stopSignals();
  const int first = awaitSignal(set, nullptr);
  if (closing_) return;
  signal_ = first;
  const auto deadline = std::chrono::steady_clock::now() + bound_;
  log_.info("stopping", {logutil::String("signal", signalName(first))});
  if (onStop_) onStop_(signalName(first));
  stop_.request_stop();

  const int second = awaitSignal(set, &deadline);
  if (closing_) return;
  if (second != 0) {
    log_.warn("stopping at once: second signal", {logutil::String("signal", signalName(second))});
    if (onForcedEnd_) onForcedEnd_();
    dieBy(second);
  }
  log_.warn("stop timed out", {logutil::String("signal", signalName(first))});
  if (onForcedEnd_) onForcedEnd_();
  dieBy(first);
}

void StopSignals::finish() {
  const int sig = signal_;
  log_.info("stopped", {logutil::String("signal", signalName(sig))});
  dieBy(sig);
}

}  // namespace service
