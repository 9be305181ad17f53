#include "etcd/kv.hpp"

namespace etcd {

std::string_view name(EventType type) { return type == EventType::Put ? "PUT" : "DELETE"; }

}  // namespace etcd
