/*
 * Gives a plain watch stop support by wrapping its stream, and retries a catch-up read while the
 * store is unreachable. The wrapper passes each call to the stream it owns and cancels it from a
 * stop callback.
 */
#include "etcd/kv.hpp"

namespace etcd {
namespace {

// A stream that a stop ends.
class stoppableStream final : public WatchStream {
 public:
  // A stop already requested runs the callback here at once, so inner_ must be set first, which
  // its earlier declaration ensures.
  stoppableStream(std::unique_ptr<WatchStream> inner, std::stop_token stop)
      : inner_(std::move(inner)), onStop_(std::move(stop), [this] { inner_->cancel(); }) {}

  std::optional<WatchResponse> next() override { return inner_->next(); }
  void cancel() override { inner_->cancel(); }

 private:
  std::unique_ptr<WatchStream> inner_;
  std::stop_callback<std::function<void()>> onStop_;  // last: gone before inner_
};

}  // namespace

std::string_view name(EventType type) { return type == EventType::Put ? "PUT" : "DELETE"; }

std::unique_ptr<WatchStream> KV::watch(const std::string& key, bool prefix, WatchOptions options) {
  std::unique_ptr<WatchStream> stream = watch(key, prefix);
  if (options.onCreated) options.onCreated();
  // With no stop possible, the plain stream is returned unwrapped.
  if (!options.stop.stop_possible()) return stream;
  return std::make_unique<stoppableStream>(std::move(stream), std::move(options.stop));
}

lb::Result<ChangedKeys> KV::changedSince(const std::string&, bool, int64_t, const std::stop_token&) {
  return lb::fail("etcd: reading the keys changed since a revision is not supported here");
}

lb::Result<ChangedKeys> changedSinceOnceReachable(KV& kv, const std::string& key, bool prefix, int64_t minModRevision,
                                                  const lb::Context& ctx, std::chrono::nanoseconds retryPause) {
  lb::Result<ChangedKeys> changed = kv.changedSince(key, prefix, minModRevision, lb::stopToken(ctx));
  // Any other error, or a pause that returns false, ends the loop with the last result.
  while (!changed && changed.error().kind() == lb::ErrorKind::Unreachable && lb::pause(ctx, retryPause)) {
    changed = kv.changedSince(key, prefix, minModRevision, lb::stopToken(ctx));
  }
  return changed;
}

}  // namespace etcd
