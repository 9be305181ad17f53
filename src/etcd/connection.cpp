#include "etcd/connection.hpp"

#include <algorithm>
#include <climits>
#include <random>
#include <thread>

#include "etcd/tls_files.hpp"

namespace etcd::detail {
namespace {

using namespace std::chrono_literals;

// Waiting for a connected channel looks at every endpoint after each slice:
// often at first, so that a failover costs milliseconds, then less often
// while nothing is reachable.
constexpr Clock::duration kFirstSlice = 5ms;
constexpr Clock::duration kMaxSlice = 100ms;
// How long the endpoint that served last has to connect before the others
// are tried too, so that a healthy client keeps to one member.
constexpr Clock::duration kPatience = 250ms;
// When no endpoint connected in time, one more call this long tells why.
constexpr Clock::duration kProbe = 100ms;
constexpr Clock::duration kAuthRetryPause = 100ms;
// A connection that ends sooner after it was seen up is a failed attempt,
// paused after as gRPC pauses after one (see channelArguments).
constexpr Clock::duration kHealthyConnection = 10s;
constexpr Clock::duration kFirstHold = 1s;
constexpr Clock::duration kLongestHold = 1min;
constexpr double kHoldGrowth = 1.6;
constexpr double kHoldJitter = 0.2;

// Up to kHoldJitter longer or shorter, so that clients cut off together do not come back together.
Clock::duration jittered(Clock::duration d) {
  thread_local std::mt19937 random{std::random_device{}()};
  std::uniform_real_distribution<double> factor(1 - kHoldJitter, 1 + kHoldJitter);
  return std::chrono::duration_cast<Clock::duration>(d * factor(random));
}

grpc::ChannelArguments channelArguments() {
  grpc::ChannelArguments args;
  // Reconnection pauses as etcd's own client has them (gRPC's growth of 1.6
  // and jitter of 20 % are the defaults), but up to a minute instead of two,
  // so that a cluster back after a long outage is found within about a
  // minute, while one that keeps failing costs one attempt (and, from gRPC,
  // one to three log lines) a minute. A member restarted in passing is found
  // again within a second or two. (The "minimum reconnect backoff" is gRPC's
  // connect time-out and keeps its default of 20 s.)
  args.SetInt(GRPC_ARG_INITIAL_RECONNECT_BACKOFF_MS, 1000);
  args.SetInt(GRPC_ARG_MAX_RECONNECT_BACKOFF_MS, 60000);
  // A server that stops answering is noticed within 20 s. etcd closes the
  // connection of a client that pings more often than every 5 s, hence
  // twice that; pings go only while a call is open, as etcd requires. While
  // no thread waits in a call, gRPC reads the answer to a ping only on its
  // 5-second backup poll, so a shorter time-out would end healthy streams.
  args.SetInt(GRPC_ARG_KEEPALIVE_TIME_MS, 10000);
  args.SetInt(GRPC_ARG_KEEPALIVE_TIMEOUT_MS, 10000);
  args.SetInt(GRPC_ARG_HTTP2_MAX_PINGS_WITHOUT_DATA, 0);
  // A watch catching up sends many events in one response; etcd bounds only
  // single values.
  args.SetMaxReceiveMessageSize(INT_MAX);
  // Connections to etcd never go through a proxy, as with etcd's own v3
  // client, which dials its members itself: gRPC would otherwise send every
  // channel, loopback ones too, to grpc_proxy, https_proxy or http_proxy.
  args.SetInt(GRPC_ARG_ENABLE_HTTP_PROXY, 0);
  return args;
}

std::string_view codeName(grpc::StatusCode code) {
  static constexpr std::string_view names[] = {
      "OK",       "Canceled",        "Unknown",          "InvalidArgument",   "DeadlineExceeded",
      "NotFound", "AlreadyExists",   "PermissionDenied", "ResourceExhausted", "FailedPrecondition",
      "Aborted",  "OutOfRange",      "Unimplemented",    "Internal",          "Unavailable",
      "DataLoss", "Unauthenticated",
  };
  auto i = static_cast<size_t>(code);
  return i < std::size(names) ? names[i] : "Unknown";
}

}  // namespace

Connection::Connection(const Config& config, std::shared_ptr<TlsFiles> tls)
    : tls_(std::move(tls)),
      args_(channelArguments()),
      dialTimeout_(config.dialTimeout),
      requestTimeout_(config.requestTimeout),
      user_(config.user),
      password_(config.password) {
  for (const std::string& text : config.endpoints) {
    targets_.push_back(parseEndpoint(text, tls_ != nullptr));
    endpoints_.push_back(build(targets_.back()));
  }
  health_.resize(targets_.size());
}

bool Connection::heldBack(size_t i, grpc_connectivity_state state, Clock::time_point now) {
  std::lock_guard lock(healthMutex_);
  Health& h = health_[i];
  if (state == GRPC_CHANNEL_READY) {
    if (!h.upSince) h.upSince = now;
    return false;
  }
  if (h.upSince) {
    if (now - *h.upSince < kHealthyConnection) {
      const auto grown = std::chrono::duration_cast<Clock::duration>(h.pause * kHoldGrowth);
      h.pause = h.pause == Clock::duration::zero() ? kFirstHold : std::min<Clock::duration>(grown, kLongestHold);
      h.heldUntil = now + jittered(h.pause);
    } else {
      h.pause = Clock::duration::zero();
    }
    h.upSince.reset();
  }
  return now < h.heldUntil;
}

std::shared_ptr<const Endpoint> Connection::build(const Target& target) const {
  auto e = std::make_shared<Endpoint>();
  std::shared_ptr<grpc::ChannelCredentials> credentials = grpc::InsecureChannelCredentials();
  if (target.tls) {
    const std::shared_ptr<const TlsMaterial> material = tls_ ? tls_->current() : nullptr;
    credentials = material ? material->credentials : tlsCredentials("", "", "");
    e->tlsGeneration = material ? material->generation : 0;
  }
  e->channel = grpc::CreateCustomChannel(target.address, credentials, args_);
  e->kv = etcdserverpb::KV::NewStub(e->channel);
  e->watch = etcdserverpb::Watch::NewStub(e->channel);
  e->auth = etcdserverpb::Auth::NewStub(e->channel);
  return e;
}

std::shared_ptr<const Endpoint> Connection::endpoint(size_t i) const {
  std::lock_guard lock(endpointsMutex_);
  return endpoints_[i];
}

std::shared_ptr<const Endpoint> Connection::withCurrentFiles(size_t i) {
  std::shared_ptr<const Endpoint> e = endpoint(i);
  if (!tls_ || !targets_[i].tls || e->tlsGeneration == tls_->current()->generation) return e;
  // The old channel goes once nobody holds it; it has no live connection to lose.
  std::shared_ptr<const Endpoint> renewed = build(targets_[i]);
  std::lock_guard lock(endpointsMutex_);
  if (endpoints_[i] == e) endpoints_[i] = renewed;
  return endpoints_[i];
}

std::optional<std::string> Connection::clientCertificateOutOfDate() const {
  if (!tls_) return std::nullopt;
  return tls_->certificateOutOfDate(std::chrono::system_clock::to_time_t(std::chrono::system_clock::now()));
}

std::optional<size_t> Connection::awaitReady(Clock::time_point deadline, const Stopped& stopped) {
  auto patientUntil = Clock::now() + kPatience;
  Clock::duration slice = kFirstSlice;
  for (size_t round = 0;; ++round) {
    bool patient = Clock::now() < patientUntil;
    size_t first = preferred_.load();
    std::vector<grpc_connectivity_state> states;
    for (size_t k = 0; k < size(); ++k) {
      size_t i = (first + k) % size();
      grpc_connectivity_state state = endpoint(i)->channel->GetState(false);
      const bool held = heldBack(i, state, Clock::now());
      // A new connection is about to be asked for: with the files as they are now.
      if (state != GRPC_CHANNEL_READY && !held) state = withCurrentFiles(i)->channel->GetState(true);
      states.push_back(state);
      if (states.back() == GRPC_CHANNEL_READY) {
        heldBack(i, state, Clock::now());
        preferred_.store(i);
        return i;
      }
      // The next endpoint is tried once this one has failed, or is slow.
      if (patient && !held && states.back() != GRPC_CHANNEL_TRANSIENT_FAILURE) break;
    }
    auto now = Clock::now();
    if (now >= deadline || stopped()) return std::nullopt;
    // While no call is open, only a thread waiting on a channel moves its
    // connection attempt on; waiting on each endpoint tried in turn keeps
    // them all moving, and a state change ends the wait early.
    auto waitUntil = std::min(deadline, now + slice);
    if (patient) waitUntil = std::min(waitUntil, patientUntil);
    size_t k = round % states.size();
    endpoint((first + k) % size())->channel->WaitForStateChange(states[k], systemDeadline(waitUntil));
    slice = std::min(slice * 2, kMaxSlice);
  }
}

Connection::Attempt Connection::beginAttempt(grpc::ClientContext& ctx, Clock::time_point deadline,
                                             const std::stop_token& stop) {
  auto ready = awaitReady(deadline, [&stop] { return stop.stop_requested(); });
  ctx.set_deadline(systemDeadline(ready ? deadline : Clock::now() + kProbe));
  return Attempt{ready.value_or(preferred_.load()), ready.has_value()};
}

void Connection::moveOn(size_t failed) { preferred_.compare_exchange_strong(failed, (failed + 1) % size()); }

lb::Result<> Connection::authenticate() {
  std::lock_guard serial(authMutex_);
  return authenticateLocked();
}

lb::Result<> Connection::authenticateLocked() {
  auto deadline = Clock::now() + dialTimeout_;
  etcdserverpb::AuthenticateRequest request;
  request.set_name(user_);
  request.set_password(password_);
  for (;;) {
    grpc::ClientContext ctx;
    Attempt attempt = beginAttempt(ctx, deadline);
    etcdserverpb::AuthenticateResponse response;
    grpc::Status status = endpoint(attempt.endpoint)->auth->Authenticate(&ctx, request, &response);
    bool authDisabled = status.error_code() == grpc::StatusCode::FAILED_PRECONDITION &&
                        status.error_message() == "etcdserver: authentication is not enabled";
    if (status.ok() || authDisabled) {
      std::lock_guard lock(tokenMutex_);
      token_ = response.token();
      return {};
    }
    if (!attempt.connected || !isRetryable(status) || Clock::now() + kAuthRetryPause >= deadline) {
      return lb::fail(statusError(status));
    }
    moveOn(attempt.endpoint);
    std::this_thread::sleep_for(kAuthRetryPause);
  }
}

std::string Connection::authorize(grpc::ClientContext& ctx) const {
  std::lock_guard lock(tokenMutex_);
  if (!token_.empty()) ctx.AddMetadata("token", token_);
  return token_;
}

lb::Result<> Connection::refreshToken(const std::string& sent) {
  std::lock_guard serial(authMutex_);
  {
    std::lock_guard lock(tokenMutex_);
    if (token_ != sent) return {};
  }
  return authenticateLocked();
}

Target parseEndpoint(std::string_view endpoint, bool tlsFilesSet) {
  Target target;
  target.tls = tlsFilesSet;
  if (endpoint.starts_with("https://")) {
    target.tls = true;
    endpoint.remove_prefix(8);
  } else if (endpoint.starts_with("http://")) {
    target.tls = false;
    endpoint.remove_prefix(7);
  }
  target.address = std::string(endpoint.substr(0, endpoint.find('/')));
  return target;
}

std::chrono::system_clock::time_point systemDeadline(Clock::time_point deadline) {
  return std::chrono::system_clock::now() + (deadline - Clock::now());
}

std::string describe(const grpc::Status& status) {
  const std::string& message = status.error_message();
  if (message.starts_with("etcdserver: ")) return message;
  return "rpc error: code = " + std::string(codeName(status.error_code())) + " desc = " + message;
}

bool isRetryable(const grpc::Status& status) {
  return status.error_code() == grpc::StatusCode::UNAVAILABLE ||
         status.error_code() == grpc::StatusCode::DEADLINE_EXCEEDED;
}

lb::Error statusError(const grpc::Status& status) {
  lb::ErrorKind kind = lb::ErrorKind::Other;
  if (isRetryable(status)) kind = lb::ErrorKind::Unreachable;
  if (status.error_code() == grpc::StatusCode::CANCELLED) kind = lb::ErrorKind::Cancelled;
  return lb::Error(describe(status), kind);
}

KeyValue toKeyValue(const mvccpb::KeyValue& kv) {
  return KeyValue{kv.key(), kv.value(), kv.create_revision(), kv.mod_revision(), kv.version()};
}

ChangedKeys toChangedKeys(const etcdserverpb::RangeResponse& response) {
  ChangedKeys out{.revision = response.header().revision(), .kvs = {}};
  out.kvs.reserve(static_cast<size_t>(response.kvs_size()));
  for (const mvccpb::KeyValue& kv : response.kvs()) out.kvs.push_back(toKeyValue(kv));
  // Keys written in one transaction share a revision; the store's key order stays among them.
  std::ranges::stable_sort(out.kvs, {}, &KeyValue::modRevision);
  return out;
}

bool isTokenError(std::string_view text) {
  return text.find("etcdserver: invalid auth token") != std::string_view::npos ||
         text.find("etcdserver: revision of auth store is old") != std::string_view::npos ||
         text.find("etcdserver: user name is empty") != std::string_view::npos;
}

}  // namespace etcd::detail
