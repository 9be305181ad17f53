#pragma once
// The client's own notes, sent to the handler given to setLogHandler (or
// nowhere while there is none).

#include <string_view>

namespace etcd::detail {

void note(std::string_view severity, std::string_view message);

}  // namespace etcd::detail
