#pragma once
// One unary call to etcd's KV service with the client's retry rules; shared by
// the client and the test support's plain writes. Private to src/etcd (and
// its test support).

#include <algorithm>
#include <stop_token>
#include <thread>

#include "etcd/connection.hpp"

namespace etcd::detail {

template <class Request, class Response>
using KvMethod = grpc::Status (etcdserverpb::KV::Stub::*)(grpc::ClientContext*, const Request&, Response*);

// Pauses between attempts: doubling from the first to the last.
inline constexpr Clock::duration kFirstRetryPause = std::chrono::milliseconds(100);
inline constexpr Clock::duration kMaxRetryPause = std::chrono::seconds(1);

// One request, retried on another connected endpoint while the failure may
// pass (no connection, no leader, a time-out: a write proposed during a
// leader election waits for its deadline) and after renewing a rejected
// token. Every attempt has a deadline; the whole gives up after two request
// time-outs. A retried write may have been applied already; the writes
// sent through here are idempotent or guarded by a comparison, whose loss the
// caller handles by reading again.
// A stop requested on `stop` ends the wait for a connection and the retries
// (Cancelled); a call under way on a connection runs to its deadline.
template <class Request, class Response>
lb::Result<Response> unaryCall(Connection& connection, KvMethod<Request, Response> method, const Request& request,
                               const std::stop_token& stop = {}) {
  auto giveUp = Clock::now() + 2 * connection.requestTimeout();
  Clock::duration retryPause = kFirstRetryPause;
  bool tokenRenewed = false;
  for (;;) {
    auto deadline = std::min(giveUp, Clock::now() + connection.requestTimeout());
    grpc::ClientContext ctx;
    auto attempt = connection.beginAttempt(ctx, deadline, stop);
    if (stop.stop_requested()) return lb::fail(lb::Error("etcd: stopped", lb::ErrorKind::Cancelled));
    std::string token = connection.authorize(ctx);
    Response response;
    const std::shared_ptr<const Endpoint> serving = connection.endpoint(attempt.endpoint);
    grpc::Status status = (serving->kv.get()->*method)(&ctx, request, &response);
    if (status.ok()) return response;
    if (!attempt.connected) return lb::fail(statusError(status));
    if (!tokenRenewed && connection.usesAuth() && isTokenError(status.error_message())) {
      tokenRenewed = true;
      if (auto renewed = connection.refreshToken(token); !renewed) return lb::fail(renewed.error());
      continue;
    }
    if (!isRetryable(status) || Clock::now() + retryPause >= giveUp) return lb::fail(statusError(status));
    connection.moveOn(attempt.endpoint);
    if (stop.stop_requested()) return lb::fail(lb::Error("etcd: stopped", lb::ErrorKind::Cancelled));
    std::this_thread::sleep_for(retryPause);
    retryPause = std::min(retryPause * 2, kMaxRetryPause);
  }
}

// The connection Client::connect builds: authenticated within the dial
// timeout when credentials are set.
lb::Result<std::shared_ptr<Connection>> openConnection(const Config& config);
// The client over a connection from openConnection.
std::unique_ptr<Client> clientOver(std::shared_ptr<Connection> connection, const Config& config);

}  // namespace etcd::detail
