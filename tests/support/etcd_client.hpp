#pragma once
// The etcd client that tests and benchmarks use: the daemon's client (the KV
// interface) plus the plain writes the daemon never makes, over the same
// connection: put, delete and compact.

#include <cstdint>
#include <memory>
#include <string>

#include "etcd/client.hpp"

namespace testsupport {

class EtcdClient final : public etcd::KV {
 public:
  // As etcd::Client::connect.
  static lb::Result<std::unique_ptr<EtcdClient>> connect(const etcd::Config& config);
  ~EtcdClient() override;

  std::unique_ptr<etcd::WatchStream> watch(const std::string& key, bool prefix) override;
  lb::Result<std::vector<etcd::KeyValue>> get(const std::string& key) override;
  lb::Result<bool> putIfVersion(const std::string& key, int64_t version, const std::string& value) override;
  lb::Result<etcd::ChangedKeys> changedSince(const std::string& key, bool prefix, int64_t minModRevision,
                                             const std::stop_token& stop) override;

  // Each gives the store's revision after the write.
  lb::Result<int64_t> put(const std::string& key, const std::string& value);
  lb::Result<int64_t> del(const std::string& key);
  // Compacts the store's history up to `revision` (physically: the call
  // returns once the history is gone).
  lb::Result<> compact(int64_t revision);

 private:
  struct Parts;
  explicit EtcdClient(std::unique_ptr<Parts> parts);
  std::unique_ptr<Parts> parts_;
};

}  // namespace testsupport
