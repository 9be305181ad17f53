#pragma once
// A request context: an immutable chain of values keyed by type, handed down
// the calls of one request. The daemon's contexts carry the logger of the
// request and the stop token of the process: once a stop is requested, work
// under the context winds down (requests in flight are cut, waits end).

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <stop_token>
#include <typeindex>

namespace lb {

class Context {
 public:
  Context() = default;

  template <class Key, class V>
  Context withValue(V value) const {
    Context derived;
    derived.node_ = std::make_shared<const Node>(Node{typeid(Key), std::make_shared<const V>(std::move(value)), node_});
    return derived;
  }

  // The value stored under Key by the nearest withValue, or nullptr. V must
  // be the type that withValue stored under Key: it is not checked.
  template <class Key, class V>
  const V* value() const {
    for (const Node* n = node_.get(); n != nullptr; n = n->parent.get()) {
      if (n->key == typeid(Key)) return static_cast<const V*>(n->value.get());
    }
    return nullptr;
  }

 private:
  struct Node {
    std::type_index key;
    std::shared_ptr<const void> value;
    std::shared_ptr<const Node> parent;
  };
  std::shared_ptr<const Node> node_;
};

inline Context background() { return Context{}; }

// The private key under which a context carries its stop token.
struct ctxKeyStopType {};

inline Context withStop(const Context& ctx, std::stop_token stop) {
  return ctx.withValue<ctxKeyStopType>(std::move(stop));
}

// The context without its stop token: for the few requests that must still go
// out while stopping (the abort of an open transaction).
inline Context withoutStop(const Context& ctx) { return withStop(ctx, std::stop_token{}); }

// The stop token of the context; one that never stops when it carries none.
inline std::stop_token stopToken(const Context& ctx) {
  const std::stop_token* stop = ctx.value<ctxKeyStopType, std::stop_token>();
  return stop != nullptr ? *stop : std::stop_token{};
}

inline bool stopped(const Context& ctx) { return stopToken(ctx).stop_requested(); }

// Waits for `d` unless a stop is requested first; false when it was.
inline bool pause(const Context& ctx, std::chrono::nanoseconds d) {
  std::mutex m;
  std::condition_variable_any cv;
  std::unique_lock lock(m);
  const std::stop_token stop = stopToken(ctx);
  cv.wait_for(lock, stop, d, [] { return false; });
  return !stop.stop_requested();
}

}  // namespace lb
