/*
 * Opens one etcd connection and keeps it, together with a KV client built over it, in a Parts
 * struct held behind a pointer. The KV interface methods (watch, get, putIfVersion, changedSince)
 * forward to that client. put, del and compact each send one unary gRPC request over the same
 * connection and return data from the response. connect is the only way to build an instance, so
 * every method can rely on parts_ being set.
 */
#include "support/etcd_client.hpp"

#include "etcd/connection.hpp"
#include "etcd/unary_call.hpp"

namespace testsupport {

// connection serves the unary calls in put, del and compact; client, built over that same
// connection, serves the KV interface methods.
struct EtcdClient::Parts {
  std::shared_ptr<etcd::detail::Connection> connection;
  std::unique_ptr<etcd::Client> client;
};

lb::Result<std::unique_ptr<EtcdClient>> EtcdClient::connect(const etcd::Config& config) {
  // A failed open returns its error unchanged, and no EtcdClient is created.
  auto connection = etcd::detail::openConnection(config);
  if (!connection) return lb::fail(connection.error());
  auto parts = std::make_unique<Parts>();
  // The connection must be stored before clientOver runs, because clientOver is given
  // parts->connection rather than the local result.
  parts->connection = std::move(*connection);
  parts->client = etcd::detail::clientOver(parts->connection, config);
  return std::unique_ptr<EtcdClient>(new EtcdClient(std::move(parts)));
}

EtcdClient::EtcdClient(std::unique_ptr<Parts> parts) : parts_(std::move(parts)) {}
EtcdClient::~EtcdClient() = default;

std::unique_ptr<etcd::WatchStream> EtcdClient::watch(const std::string& key, bool prefix) {
  return parts_->client->watch(key, prefix);
}

lb::Result<std::vector<etcd::KeyValue>> EtcdClient::get(const std::string& key) { return parts_->client->get(key); }

lb::Result<bool> EtcdClient::putIfVersion(const std::string& key, int64_t version, const std::string& value) {
  return parts_->client->putIfVersion(key, version, value);
}

lb::Result<etcd::ChangedKeys> EtcdClient::changedSince(const std::string& key, bool prefix, int64_t minModRevision,
                                                       const std::stop_token& stop) {
  return parts_->client->changedSince(key, prefix, minModRevision, stop);
}

lb::Result<int64_t> EtcdClient::put(const std::string& key, const std::string& value) {
  etcdserverpb::PutRequest request;
  request.set_key(key);
  request.set_value(value);
  // The revision comes from the response header. Two puts in a row therefore report increasing
  // revisions, which callers can later pass to compact.
  auto response = etcd::detail::unaryCall(*parts_->connection, &etcdserverpb::KV::Stub::Put, request);
  if (!response) return lb::fail(response.error());
  return response->header().revision();
}

lb::Result<int64_t> EtcdClient::del(const std::string& key) {
  etcdserverpb::DeleteRangeRequest request;
  // range_end is left unset, so only this exact key is deleted. The revision is returned whether
  // or not the key existed.
  request.set_key(key);
  auto response = etcd::detail::unaryCall(*parts_->connection, &etcdserverpb::KV::Stub::DeleteRange, request);
  if (!response) return lb::fail(response.error());
  return response->header().revision();
}

lb::Result<> EtcdClient::compact(int64_t revision) {
  etcdserverpb::CompactionRequest request;
  request.set_revision(revision);
  request.set_physical(true);
  auto response = etcd::detail::unaryCall(*parts_->connection, &etcdserverpb::KV::Stub::Compact, request);
  if (!response) return lb::fail(response.error());
  // Success carries no data; the response body is not read.
  return {};
}

}  // namespace testsupport
