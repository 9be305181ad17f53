#pragma once
// The etcd view a watcher under test gets: the real client, plus a way to
// see and end its watch streams and to act just before a compare-and-put.

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "etcd/kv.hpp"

namespace testsupport {

class ObservedKV : public etcd::KV {
 public:
  explicit ObservedKV(etcd::KV& inner) : inner_(inner) {}

  std::unique_ptr<etcd::WatchStream> watch(const std::string& key, bool prefix) override;
  lb::Result<std::vector<etcd::KeyValue>> get(const std::string& key) override { return inner_.get(key); }
  lb::Result<bool> putIfVersion(const std::string& key, int64_t version, const std::string& value) override;

  // Ends every watch stream that is still open, as a cancelled watch would end.
  void cancelWatches();
  // Waits until `count` watches have been opened in all; false after the timeout.
  bool awaitWatching(int count = 1, std::chrono::milliseconds timeout = std::chrono::seconds(20));
  // Runs once, before the next compare-and-put.
  void beforeNextPut(std::function<void()> hook);

 private:
  class Tracked;

  etcd::KV& inner_;
  std::mutex mu_;
  std::condition_variable opened_;
  std::vector<etcd::WatchStream*> streams_;  // the open ones: each leaves as it goes
  int watches_ = 0;
  std::function<void()> beforePut_;
};

}  // namespace testsupport
