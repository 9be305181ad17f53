#include "etcd/log.hpp"

#include <grpc/support/log.h>

#include <mutex>

#include "etcd/client.hpp"

namespace etcd {
namespace {

using Clock = std::chrono::steady_clock;

std::mutex handlerMutex;
LogHandler handlerSlot;

std::mutex grpcMutex;  // guards what gRPC's lines leave behind
detail::LineLimit grpcLimit;
std::optional<std::string> lastAlert;
Clock::time_point lastAlertAt;

LogHandler currentHandler() {
  std::lock_guard lock(handlerMutex);
  return handlerSlot;
}

// "<directory>/<file>:<line>", as the daemon's own callers are shown.
std::string shortSource(std::string_view file, int line) {
  const size_t last = file.rfind('/');
  const size_t dir = last == std::string_view::npos || last == 0 ? std::string_view::npos : file.rfind('/', last - 1);
  if (dir != std::string_view::npos) file.remove_prefix(dir + 1);
  return std::string(file) + ":" + std::to_string(line);
}

// OpenSSL's words for an alert the peer sent, from a line such as
// "error:0A000412:SSL routines::sslv3 alert bad certificate".
void rememberAlert(std::string_view file, std::string_view message, Clock::time_point now) {
  if (!file.ends_with("ssl_transport_security.cc") || message.find(" alert ") == std::string_view::npos) return;
  const size_t colons = message.rfind("::");
  lastAlert = std::string(colons == std::string_view::npos ? message : message.substr(colons + 2));
  lastAlertAt = now;
}

void forwardGrpcLine(gpr_log_func_args* args) {
  const std::string_view message = args->message != nullptr ? args->message : "";
  const std::string_view file = args->file != nullptr ? args->file : "";
  if (args->severity == GPR_LOG_SEVERITY_ERROR) {
    const Clock::time_point now = Clock::now();
    std::lock_guard lock(grpcMutex);
    rememberAlert(file, message, now);
    if (!grpcLimit.admit(message, now)) return;
  }
  // Lines below error come only when GRPC_VERBOSITY asks for them: all of them.
  const std::string source = shortSource(file, args->line);
  if (LogHandler handler = currentHandler()) {
    handler(LogRecord{.severity = args->severity == GPR_LOG_SEVERITY_DEBUG ? "debug" : "info",
                      .message = message,
                      .where = std::source_location::current(),
                      .grpcSource = source});
  }
}

}  // namespace

void setLogHandler(LogHandler handler) {
  {
    std::lock_guard lock(handlerMutex);
    handlerSlot = std::move(handler);
  }
  // Without a handler gRPC goes back to its own output on standard error.
  gpr_set_log_function(currentHandler() ? forwardGrpcLine : nullptr);
}

namespace detail {

void note(std::string_view severity, std::string_view message, std::source_location where) {
  reachabilityNote(Reachability::Unchanged, severity, message, where);
}

void reachabilityNote(Reachability reachability, std::string_view severity, std::string_view message,
                      std::source_location where) {
  // A copy, so that the handler runs without the lock and may itself log.
  if (LogHandler handler = currentHandler())
    handler(LogRecord{.severity = severity, .message = message, .where = where, .reachability = reachability});
}

bool LineLimit::admit(std::string_view text, Clock::time_point now) {
  if (!started_ || now - windowStart_ >= kWindow) {
    started_ = true;
    windowStart_ = now;
    inWindow_ = 0;
    // Texts not written for a window are forgotten, so the table stays small
    // even when gRPC's texts carry changing details.
    std::erase_if(lastWritten_, [&](const auto& entry) { return now - entry.second >= kWindow; });
  }
  if (inWindow_ >= kPerWindow) return false;
  const auto [at, inserted] = lastWritten_.try_emplace(std::string(text), now);
  if (!inserted) {
    if (now - at->second < kWindow) return false;
    at->second = now;
  }
  ++inWindow_;
  return true;
}

std::optional<std::string> recentTlsAlert(Clock::duration within) {
  std::lock_guard lock(grpcMutex);
  if (!lastAlert || Clock::now() - lastAlertAt > within) return std::nullopt;
  return lastAlert;
}

}  // namespace detail
}  // namespace etcd
