#include "etcd/connectivity.hpp"

#include "etcd/log.hpp"
#include "metrics/metrics.hpp"

namespace etcd::detail {
namespace {

using namespace std::chrono_literals;

// gRPC's words for a connection closed after it was made (during or just after the TLS handshake).
constexpr std::string_view kReadFailed = "Endpoint read failed";
// Longer than the longest pause between two connection attempts.
constexpr Clock::duration kAlertMemory = 3min;

// Whole seconds, as an operator reads a duration: "5s".
std::string seconds(Clock::duration d) {
  return std::to_string(std::chrono::duration_cast<std::chrono::seconds>(d + 500ms).count()) + "s";
}

}  // namespace

ConnectivityMonitor::ConnectivityMonitor(std::shared_ptr<Connection> connection, std::vector<std::string> endpoints,
                                         Clock::duration firstAfter, Clock::duration longestGap)
    : connection_(std::move(connection)),
      endpoints_(std::move(endpoints)),
      // Looks often enough that the first note comes close to its time.
      period_(std::clamp<Clock::duration>(firstAfter / 5, 10ms, 1s)),
      probeTimeout_(std::clamp<Clock::duration>(firstAfter / 5, 10ms, 1s)),
      reporter_(firstAfter, longestGap) {
  thread_ = std::thread([this] { run(); });
}

ConnectivityMonitor::~ConnectivityMonitor() {
  {
    std::lock_guard lock(mutex_);
    closing_ = true;
  }
  wake_.notify_all();
  thread_.join();
}

void ConnectivityMonitor::run() {
  std::unique_lock lock(mutex_);
  while (!wake_.wait_for(lock, period_, [this] { return closing_; })) {
    lock.unlock();
    look();
    lock.lock();
  }
}

void ConnectivityMonitor::look() {
  bool trying = false;
  std::optional<size_t> connected;
  for (size_t i = 0; i < endpoints_.size(); ++i) {
    // Only looks: asking a channel to connect is for those who need it.
    const grpc_connectivity_state state = connection_->endpoint(i)->channel->GetState(false);
    if (state == GRPC_CHANNEL_READY && !connected) connected = i;
    trying = trying || state == GRPC_CHANNEL_CONNECTING || state == GRPC_CHANNEL_TRANSIENT_FAILURE;
  }
  const Clock::time_point now = Clock::now();
  const Clock::duration outage = reporter_.outage(now);
  metrics::etcdState(connected.has_value(), outage);
  switch (reporter_.observe(now, connected.has_value(), trying)) {
    case OutageReporter::Note::None:
      return;
    case OutageReporter::Note::Reachable:
      reachabilityNote(Reachability::Reachable, "info",
                       "etcd reachable again after " + seconds(outage) + ": connected to " + endpoints_[*connected]);
      return;
    case OutageReporter::Note::Unreachable:
      break;
  }
  std::string causes;
  for (size_t i = 0; i < endpoints_.size(); ++i) {
    const std::optional<std::string> cause = probe(i);
    if (!cause) {
      // It answered after all.
      if (reporter_.observe(now, true, false) == OutageReporter::Note::Reachable) {
        reachabilityNote(Reachability::Reachable, "info",
                         "etcd reachable again after " + seconds(outage) + ": connected to " + endpoints_[i]);
      }
      return;
    }
    causes += (causes.empty() ? "" : "; ") + endpoints_[i] + ": " + *cause;
  }
  reachabilityNote(Reachability::Unreachable, "warn",
                   "etcd unreachable for " + seconds(reporter_.outage(now)) + ": " + causes);
  reporter_.warned();
}

std::optional<std::string> ConnectivityMonitor::probe(size_t i) {
  grpc::ClientContext ctx;
  // Fails at once with the reason of the last failed attempt while the
  // channel is in failure, or at the deadline while it is still connecting.
  ctx.set_deadline(systemDeadline(Clock::now() + probeTimeout_));
  etcdserverpb::RangeRequest request;
  request.set_key(std::string(1, '\0'));
  etcdserverpb::RangeResponse response;
  const grpc::Status status = connection_->endpoint(i)->kv->Range(&ctx, request, &response);
  if (status.ok() || !isRetryable(status)) return std::nullopt;
  std::string cause = describe(status);
  // A server that refuses the client's certificate does so after a TLS 1.3
  // handshake is complete on the client's side, and gRPC's status then says
  // only that the read failed; the alert it received tells why.
  if (status.error_message().ends_with(kReadFailed)) {
    if (auto alert = recentTlsAlert(kAlertMemory)) cause += " (TLS alert from the server: " + *alert + ")";
  }
  // A server may call an expired certificate just a bad one.
  if (connection_->usesTls(i)) {
    if (auto outOfDate = connection_->clientCertificateOutOfDate()) cause += "; " + *outOfDate;
  }
  return cause;
}

}  // namespace etcd::detail
