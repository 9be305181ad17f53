/*
 * Connects to etcd and serves the KV interface over one shared Connection. connect opens the
 * connection and wraps it in a GrpcClient. Each read or write builds an etcd protobuf request and
 * sends it as one unary call through detail::unaryCall. Watches are separate stream objects on the
 * same connection.
 */
#include "etcd/client.hpp"

#include "etcd/connection.hpp"
#include "etcd/connectivity.hpp"
#include "etcd/tls_files.hpp"
#include "etcd/unary_call.hpp"
#include "etcd/watch_stream.hpp"

namespace etcd {
namespace {

using detail::Clock;

class GrpcClient final : public Client {
 public:
  GrpcClient(std::shared_ptr<detail::Connection> connection, const Config& config)
      : connection_(std::move(connection)),
        monitor_(connection_, config.endpoints, config.unreachableNoteAfter, config.unreachableNoteGap) {}

  std::unique_ptr<WatchStream> watch(const std::string& key, bool prefix) override { return watch(key, prefix, {}); }

  std::unique_ptr<WatchStream> watch(const std::string& key, bool prefix, WatchOptions options) override {
    // Without prefix the range end is empty, which etcd reads as the key alone.
    auto stream = std::make_unique<detail::GrpcWatchStream>(connection_, key, prefix ? detail::prefixRangeEnd(key) : "",
                                                            std::move(options));
    // Blocks until the store has created the watch, or for at most the request timeout when no
    // endpoint answers.
    stream->establish(Clock::now() + connection_->requestTimeout());
    return stream;
  }

  lb::Result<std::vector<KeyValue>> get(const std::string& key) override {
    etcdserverpb::RangeRequest request;
    request.set_key(key);
    // No range end, so at most the one key comes back.
    auto response = call(&etcdserverpb::KV::Stub::Range, request);
    if (!response) return lb::fail(response.error());
    std::vector<KeyValue> found;
    for (const mvccpb::KeyValue& kv : response->kvs()) found.push_back(detail::toKeyValue(kv));
    return found;
  }

  lb::Result<ChangedKeys> changedSince(const std::string& key, bool prefix, int64_t minModRevision,
                                       const std::stop_token& stop) override {
    etcdserverpb::RangeRequest request;
    request.set_key(key);
    if (prefix) request.set_range_end(detail::prefixRangeEnd(key));
    request.set_min_mod_revision(minModRevision);
    // Passes the caller's stop token, which call() does not, so a stop ends the wait for a
    // connection. The store returns only keys whose mod revision is at least minModRevision.
    auto response = detail::unaryCall(*connection_, &etcdserverpb::KV::Stub::Range, request, stop);
    if (!response) return lb::fail(response.error());
    return detail::toChangedKeys(*response);
  }

  // A false result is no error: the key's version differed, and nothing was written. Version 0
  // asks that the key not exist yet.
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

 private:
  template <class Request, class Response>
  lb::Result<Response> call(detail::KvMethod<Request, Response> method, const Request& request) {
    return detail::unaryCall(*connection_, method, request);
  }

  std::shared_ptr<detail::Connection> connection_;
  // Declared after connection_, so it is built from the pointer already moved in. Reordering the
  // two would hand it an empty pointer.
  detail::ConnectivityMonitor monitor_;
};

}  // namespace

lb::Result<std::unique_ptr<Client>> Client::connect(const Config& config) {
  auto connection = detail::openConnection(config);
  if (!connection) return lb::fail(connection.error());
  return detail::clientOver(std::move(*connection), config);
}

lb::Result<std::shared_ptr<detail::Connection>> detail::openConnection(const Config& config) {
  if (config.endpoints.empty()) return lb::fail("etcdclient: no available endpoints");
  lb::Result<std::shared_ptr<TlsFiles>> tls = TlsFiles::load(config);
  if (!tls) return lb::fail(tls.error());
  auto connection = std::make_shared<Connection>(config, std::move(*tls));
  // Authentication runs only when user and password are both set. Its failure fails connect, so no
  // client is built.
  if (connection->usesAuth()) {
    if (auto authenticated = connection->authenticate(); !authenticated) return lb::fail(authenticated.error());
  }
  return connection;
}

// Wraps an opened connection without authenticating again.
std::unique_ptr<Client> detail::clientOver(std::shared_ptr<Connection> connection, const Config& config) {
  return std::make_unique<GrpcClient>(std::move(connection), config);
}

}  // namespace etcd
