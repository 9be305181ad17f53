#include "etcd/log.hpp"

#include <grpc/support/log.h>

#include <mutex>

#include "etcd/client.hpp"

namespace etcd {
namespace {

std::mutex handlerMutex;
LogHandler handlerSlot;

LogHandler currentHandler() {
  std::lock_guard lock(handlerMutex);
  return handlerSlot;
}

std::string_view severityName(gpr_log_severity severity) {
  switch (severity) {
    case GPR_LOG_SEVERITY_ERROR:
      return "error";
    case GPR_LOG_SEVERITY_INFO:
      return "info";
    default:
      return "debug";
  }
}

void forwardGrpcLine(gpr_log_func_args* args) { detail::note(severityName(args->severity), args->message); }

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

void note(std::string_view severity, std::string_view message) {
  // A copy, so that the handler runs without the lock and may itself log.
  if (LogHandler handler = currentHandler()) handler(severity, message);
}

}  // namespace detail
}  // namespace etcd
