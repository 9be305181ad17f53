/*
 * Wraps a KV client so a test can see and steer a watcher. Each stream that watch returns is a
 * Tracked, which is listed in streams_ while it lives, so cancelWatches reaches only live streams.
 * putIfVersion runs a one-shot hook first. All shared state sits under mu_, and opened_ wakes
 * awaitWatching as watches open.
 */
#include "support/observed_kv.hpp"

#include <algorithm>
#include <utility>

namespace testsupport {

// A stream that leaves the list of open ones when the watcher drops it, so
// that cancelWatches never reaches a stream that is gone.
class ObservedKV::Tracked : public etcd::WatchStream {
 public:
  Tracked(std::unique_ptr<etcd::WatchStream> inner, ObservedKV& owner) : inner_(std::move(inner)), owner_(owner) {}
  ~Tracked() override {
    std::lock_guard lock(owner_.mu_);
    // The erase takes the owner's lock, so destroying a stream waits for any cancelWatches in
    // progress.
    std::erase(owner_.streams_, this);
  }
  std::optional<etcd::WatchResponse> next() override { return inner_->next(); }
  void cancel() override { inner_->cancel(); }

 private:
  std::unique_ptr<etcd::WatchStream> inner_;
  ObservedKV& owner_;
};

std::unique_ptr<etcd::WatchStream> ObservedKV::watch(const std::string& key, bool prefix) {
  auto stream = std::make_unique<Tracked>(inner_.watch(key, prefix), *this);
  {
    std::lock_guard lock(mu_);
    streams_.push_back(stream.get());
    ++watches_;
  }
  opened_.notify_all();
  return stream;
}

lb::Result<bool> ObservedKV::putIfVersion(const std::string& key, int64_t version, const std::string& value) {
  std::function<void()> hook;
  {
    std::lock_guard lock(mu_);
    // Taking the hook out under the lock makes it run once, even with concurrent puts. It runs
    // without the lock, so it may call beforeNextPut or cancelWatches.
    hook = std::exchange(beforePut_, nullptr);
  }
  if (hook) hook();
  return inner_.putIfVersion(key, version, value);
}

void ObservedKV::cancelWatches() {
  std::lock_guard lock(mu_);
  for (etcd::WatchStream* s : streams_) s->cancel();
}

bool ObservedKV::awaitWatching(int count, std::chrono::milliseconds timeout) {
  std::unique_lock lock(mu_);
  return opened_.wait_for(lock, timeout, [&] { return watches_ >= count; });
}

void ObservedKV::beforeNextPut(std::function<void()> hook) {
  std::lock_guard lock(mu_);
  beforePut_ = std::move(hook);
}

}  // namespace testsupport
