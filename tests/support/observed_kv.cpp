#include "support/observed_kv.hpp"

#include <utility>

namespace testsupport {

std::unique_ptr<etcd::WatchStream> ObservedKV::watch(const std::string& key, bool prefix) {
  std::unique_ptr<etcd::WatchStream> stream = inner_.watch(key, prefix);
  std::lock_guard lock(mu_);
  streams_.push_back(stream.get());
  return stream;
}

lb::Result<bool> ObservedKV::putIfVersion(const std::string& key, int64_t version, const std::string& value) {
  std::function<void()> hook;
  {
    std::lock_guard lock(mu_);
    hook = std::exchange(beforePut_, nullptr);
  }
  if (hook) hook();
  return inner_.putIfVersion(key, version, value);
}

void ObservedKV::cancelWatches() {
  std::lock_guard lock(mu_);
  for (etcd::WatchStream* s : streams_) s->cancel();
  streams_.clear();
}

void ObservedKV::beforeNextPut(std::function<void()> hook) {
  std::lock_guard lock(mu_);
  beforePut_ = std::move(hook);
}

}  // namespace testsupport
