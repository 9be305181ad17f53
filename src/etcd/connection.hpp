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
#include <string>
#include <string_view>
#include <vector>

#include "etcd/client.hpp"
#include "rpc.grpc.pb.h"

namespace etcd::detail {

using Clock = std::chrono::steady_clock;

// Whether the party waiting has been cancelled.
using Stopped = std::function<bool()>;

struct Endpoint {
  std::shared_ptr<grpc::Channel> channel;
  std::unique_ptr<etcdserverpb::KV::Stub> kv;
  std::unique_ptr<etcdserverpb::Watch::Stub> watch;
  std::unique_ptr<etcdserverpb::Auth::Stub> auth;
};

// One channel per endpoint, and the client moves between them itself: a
// channel per endpoint keeps each endpoint's own host name for DNS and TLS
// verification, which one multi-address channel could not, and a call that
// fails on one endpoint is retried on the next connected one. Channels connect
// lazily, so building a client without authentication sends nothing.
class Connection {
 public:
  explicit Connection(const Config& config);

  Endpoint& endpoint(size_t i) { return endpoints_[i]; }
  std::chrono::milliseconds requestTimeout() const { return requestTimeout_; }

  // The first endpoint with a connected channel, starting from the one that
  // served last (at first, the first one); waits for one until `deadline`,
  // or until `stopped` (looked at every 100 ms at most). Every channel
  // looked at is asked to connect.
  std::optional<size_t> awaitReady(Clock::time_point deadline, const Stopped& stopped);
  // Chooses the endpoint for one attempt of a unary call and sets the call's
  // deadline: a connected endpoint with `deadline`, or, when none connected
  // in time, the preferred one with a short deadline so that the failed call
  // tells why.
  struct Attempt {
    size_t endpoint;
    bool connected;
  };
  Attempt beginAttempt(grpc::ClientContext& ctx, Clock::time_point deadline);
  // A call on endpoint `failed` failed: the next choice starts after it.
  void moveOn(size_t failed);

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
  lb::Result<> authenticateLocked();

  std::vector<Endpoint> endpoints_;
  std::atomic<size_t> preferred_{0};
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
KeyValue toKeyValue(const mvccpb::KeyValue& kv);
// Whether an error text (a status or a watch's cancel reason) says the token
// must be renewed.
bool isTokenError(std::string_view text);

}  // namespace etcd::detail
