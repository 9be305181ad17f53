#pragma once
// What unary calls and watch streams share: one gRPC channel per configured
// endpoint, the choice among them, and the authentication token.
// Private to src/etcd and its test support (tests/support/etcd_client.cpp).

#include <grpcpp/grpcpp.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "etcd/client.hpp"
#include "rpc.grpc.pb.h"

namespace etcd::detail {

using Clock = std::chrono::steady_clock;

// Whether the party waiting has been cancelled.
using Stopped = std::function<bool()>;

class TlsFiles;

// Where an endpoint is, and whether it is reached over TLS.
struct Target {
  std::string address;
  bool tls = false;
};
// "https://h:p" and "http://h:p" give h:p with and without TLS; anything else
// is taken as an address as it stands, with TLS when TLS files are set, as
// etcd's own client does.
Target parseEndpoint(std::string_view endpoint, bool tlsFilesSet);

// One endpoint's channel and stubs. Replaced whole when the TLS files change
// (see Connection::endpoint), so holders keep the one they began with.
struct Endpoint {
  std::shared_ptr<grpc::Channel> channel;
  std::unique_ptr<etcdserverpb::KV::Stub> kv;
  std::unique_ptr<etcdserverpb::Watch::Stub> watch;
  std::unique_ptr<etcdserverpb::Auth::Stub> auth;
  uint64_t tlsGeneration = 0;  // of the TLS material its channel was built with; 0: none
};

// One channel per endpoint, and the client moves between them itself: a
// channel per endpoint keeps each endpoint's own host name for DNS and TLS
// verification, which one multi-address channel could not, and a call that
// fails on one endpoint is retried on the next connected one. Channels connect
// lazily, so building a client without authentication sends nothing.
//
// A channel that keeps failing to connect tries again after pauses that grow
// as with etcd's own client (1 s, then 1.6 times longer each time, up to a
// minute, each with up to 20 % jitter), whatever the failure: refused,
// timed out, or a failed TLS handshake. Asking a channel to connect does not
// cut its pause short. A connection that ends within kHealthyConnection of
// being seen up counts as a failed attempt too: gRPC would connect again at
// once, so the client itself leaves the channel alone for a pause on the same
// schedule, until a connection lives long enough.
class Connection {
 public:
  // `tls`: the files of the TLS settings, or nullptr when none is set.
  Connection(const Config& config, std::shared_ptr<TlsFiles> tls);

  size_t size() const { return targets_.size(); }
  // Endpoint i as it is now. A caller keeps the pointer for as long as it
  // uses the channel or a call on it.
  std::shared_ptr<const Endpoint> endpoint(size_t i) const;
  std::chrono::milliseconds requestTimeout() const { return requestTimeout_; }

  // The first endpoint with a connected channel, starting from the one that
  // served last (at first, the first one); waits for one until `deadline`,
  // or until `stopped` (looked at every 100 ms at most). Every channel
  // looked at is asked to connect; one without a live connection is first
  // rebuilt when the TLS files have changed since it was made, so that a
  // new connection uses the files as they are (a live one is left alone).
  std::optional<size_t> awaitReady(Clock::time_point deadline, const Stopped& stopped);
  // Chooses the endpoint for one attempt of a unary call and sets the call's
  // deadline: a connected endpoint with `deadline`, or, when none connected
  // in time, the preferred one with a short deadline so that the failed call
  // tells why. A stop requested on `stop` ends the wait as no connection.
  struct Attempt {
    size_t endpoint;
    bool connected;
  };
  Attempt beginAttempt(grpc::ClientContext& ctx, Clock::time_point deadline, const std::stop_token& stop = {});
  // A call on endpoint `failed` failed: the next choice starts after it.
  void moveOn(size_t failed);

  // Whether endpoint i is reached over TLS.
  bool usesTls(size_t i) const { return targets_[i].tls; }
  // Why the client certificate in use cannot be accepted now (expired, not
  // valid yet); nothing when it can, or when there is none.
  std::optional<std::string> clientCertificateOutOfDate() const;

  bool usesAuth() const { return !user_.empty() && !password_.empty(); }
  // Authenticates within the dial timeout. A store without authentication
  // enabled is used without a token.
  lb::Result<> authenticate();
  // Adds the token to a call; gives the token sent, for refreshToken.
  std::string authorize(grpc::ClientContext& ctx) const;
  // Called after the store rejected `sent`: authenticates again, unless
  // another thread has already replaced that token.
  lb::Result<> refreshToken(const std::string& sent);

 private:
  // What the client knows of one endpoint's connections, beyond gRPC.
  struct Health {
    std::optional<Clock::time_point> upSince;  // when its live connection was first seen
    Clock::duration pause{};                   // the last pause after a short-lived connection
    Clock::time_point heldUntil{};             // not asked to connect before this
  };
  // Takes in the state of endpoint i at `now`; whether it is held back from connecting.
  bool heldBack(size_t i, grpc_connectivity_state state, Clock::time_point now);

  lb::Result<> authenticateLocked();
  std::shared_ptr<const Endpoint> build(const Target& target) const;
  // Endpoint i, rebuilt first when it has no live connection and the TLS
  // files have changed since its channel was made.
  std::shared_ptr<const Endpoint> withCurrentFiles(size_t i);

  const std::shared_ptr<TlsFiles> tls_;
  const grpc::ChannelArguments args_;
  std::vector<Target> targets_;
  mutable std::mutex endpointsMutex_;
  std::vector<std::shared_ptr<const Endpoint>> endpoints_;
  std::atomic<size_t> preferred_{0};
  std::mutex healthMutex_;
  std::vector<Health> health_;
  std::chrono::milliseconds dialTimeout_;
  std::chrono::milliseconds requestTimeout_;
  std::string user_;
  std::string password_;
  std::mutex authMutex_;  // one authentication at a time
  mutable std::mutex tokenMutex_;
  std::string token_;
};

// gRPC takes deadlines on the system clock only.
std::chrono::system_clock::time_point systemDeadline(Clock::time_point deadline);
// The text of a failed call: etcd's own error text as it stands, anything
// else with its gRPC code.
std::string describe(const grpc::Status& status);
// Whether another attempt may succeed: no connection, no leader, a time-out.
bool isRetryable(const grpc::Status& status);
// A failed call as an error: its text is describe's; a failure that may pass
// is Unreachable, one the call's cancellation made is Cancelled.
lb::Error statusError(const grpc::Status& status);
KeyValue toKeyValue(const mvccpb::KeyValue& kv);
// A Range's answer as ChangedKeys: sorted by mod revision, which the store
// does not promise (it sorts by key).
ChangedKeys toChangedKeys(const etcdserverpb::RangeResponse& response);
// Whether an error text (a status or a watch's cancel reason) says the token
// must be renewed.
bool isTokenError(std::string_view text);

}  // namespace etcd::detail
