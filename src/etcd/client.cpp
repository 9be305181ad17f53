#include "etcd/client.hpp"

#include <thread>

#include "etcd/connection.hpp"
#include "etcd/connectivity.hpp"
#include "etcd/watch_stream.hpp"

namespace etcd {
namespace {

using namespace std::chrono_literals;
using detail::Clock;

constexpr Clock::duration kFirstRetryPause = 100ms;
constexpr Clock::duration kMaxRetryPause = 1s;

template <class Request, class Response>
using KvMethod = grpc::Status (etcdserverpb::KV::Stub::*)(grpc::ClientContext*, const Request&, Response*);

class GrpcClient final : public Client {
 public:
  GrpcClient(std::shared_ptr<detail::Connection> connection, const Config& config)
      : connection_(std::move(connection)),
        monitor_(connection_, config.endpoints, config.unreachableNoteAfter, config.unreachableNoteGap) {}

  std::unique_ptr<WatchStream> watch(const std::string& key, bool prefix) override { return watch(key, prefix, {}); }

  std::unique_ptr<WatchStream> watch(const std::string& key, bool prefix, WatchOptions options) override {
    auto stream = std::make_unique<detail::GrpcWatchStream>(connection_, key, prefix ? detail::prefixRangeEnd(key) : "",
                                                            std::move(options));
    stream->establish(Clock::now() + connection_->requestTimeout());
    return stream;
  }

  lb::Result<std::vector<KeyValue>> get(const std::string& key) override {
    etcdserverpb::RangeRequest request;
    request.set_key(key);
    auto response = call(&etcdserverpb::KV::Stub::Range, request);
    if (!response) return lb::fail(response.error());
    std::vector<KeyValue> found;
    for (const mvccpb::KeyValue& kv : response->kvs()) found.push_back(detail::toKeyValue(kv));
    return found;
  }

  lb::Result<bool> putIfVersion(const std::string& key, int64_t version, const std::string& value) override {
    etcdserverpb::TxnRequest request;
    etcdserverpb::Compare* compare = request.add_compare();
    compare->set_result(etcdserverpb::Compare::EQUAL);
    compare->set_target(etcdserverpb::Compare::VERSION);
    compare->set_key(key);
    compare->set_version(version);
    etcdserverpb::PutRequest* put = request.add_success()->mutable_request_put();
    put->set_key(key);
    put->set_value(value);
    auto response = call(&etcdserverpb::KV::Stub::Txn, request);
    if (!response) return lb::fail(response.error());
    return response->succeeded();
  }

  lb::Result<int64_t> put(const std::string& key, const std::string& value) override {
    etcdserverpb::PutRequest request;
    request.set_key(key);
    request.set_value(value);
    auto response = call(&etcdserverpb::KV::Stub::Put, request);
    if (!response) return lb::fail(response.error());
    return response->header().revision();
  }

  lb::Result<int64_t> del(const std::string& key) override {
    etcdserverpb::DeleteRangeRequest request;
    request.set_key(key);
    auto response = call(&etcdserverpb::KV::Stub::DeleteRange, request);
    if (!response) return lb::fail(response.error());
    return response->header().revision();
  }

  lb::Result<> compact(int64_t revision) override {
    etcdserverpb::CompactionRequest request;
    request.set_revision(revision);
    request.set_physical(true);
    auto response = call(&etcdserverpb::KV::Stub::Compact, request);
    if (!response) return lb::fail(response.error());
    return {};
  }

 private:
  // One request, retried on another connected endpoint while the failure may
  // pass (no connection, no leader, a time-out: a write proposed during a
  // leader election waits for its deadline) and after renewing a rejected
  // token. Every attempt has a deadline; the whole gives up after two request
  // time-outs. A retried write may have been applied already; the writes
  // here are idempotent or guarded by a comparison, whose loss the caller
  // handles by reading again.
  template <class Request, class Response>
  lb::Result<Response> call(KvMethod<Request, Response> method, const Request& request) {
    auto giveUp = Clock::now() + 2 * connection_->requestTimeout();
    Clock::duration retryPause = kFirstRetryPause;
    bool tokenRenewed = false;
    for (;;) {
      auto deadline = std::min(giveUp, Clock::now() + connection_->requestTimeout());
      grpc::ClientContext ctx;
      auto attempt = connection_->beginAttempt(ctx, deadline);
      std::string token = connection_->authorize(ctx);
      Response response;
      grpc::Status status = (connection_->endpoint(attempt.endpoint).kv.get()->*method)(&ctx, request, &response);
      if (status.ok()) return response;
      if (!attempt.connected) return lb::fail(detail::describe(status));
      if (!tokenRenewed && connection_->usesAuth() && detail::isTokenError(status.error_message())) {
        tokenRenewed = true;
        if (auto renewed = connection_->refreshToken(token); !renewed) return lb::fail(renewed.error());
        continue;
      }
      if (!detail::isRetryable(status) || Clock::now() + retryPause >= giveUp) {
        return lb::fail(detail::describe(status));
      }
      connection_->moveOn(attempt.endpoint);
      std::this_thread::sleep_for(retryPause);
      retryPause = std::min(retryPause * 2, kMaxRetryPause);
    }
  }

  std::shared_ptr<detail::Connection> connection_;
  detail::ConnectivityMonitor monitor_;
};

}  // namespace

lb::Result<std::unique_ptr<Client>> Client::connect(const Config& config) {
  if (config.endpoints.empty()) return lb::fail("etcdclient: no available endpoints");
  auto connection = std::make_shared<detail::Connection>(config);
  if (connection->usesAuth()) {
    if (auto authenticated = connection->authenticate(); !authenticated) return lb::fail(authenticated.error());
  }
  return std::unique_ptr<Client>(new GrpcClient(std::move(connection), config));
}

}  // namespace etcd
