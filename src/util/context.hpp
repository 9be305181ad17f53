#pragma once
// A request context: an immutable chain of values keyed by type, handed down
// the calls of one request. The daemon's contexts are never cancelled; they
// carry the logger of the request.

#include <memory>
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

  // The value stored under Key by the nearest withValue, or nullptr.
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

}  // namespace lb
