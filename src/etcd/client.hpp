#pragma once
// The etcd v3 client over gRPC. This header keeps gRPC out of its users.

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "etcd/kv.hpp"

namespace etcd {

struct Config {
  std::vector<std::string> endpoints{};  // "http://h:p", "https://h:p" or "h:p"
  std::chrono::milliseconds dialTimeout{5000};
  std::string user{};  // authentication is used only when user and password are both set
  std::string password{};
  // Bound on one attempt of a request (waiting for a connection included); an
  // operation gives up after twice this.
  std::chrono::milliseconds requestTimeout{5000};
  // While no endpoint can be reached, a warning after this long, the next
  // twice as long later, each gap doubling up to `unreachableNoteGap`; one
  // note when a connection is made again. Through the log handler.
  std::chrono::milliseconds unreachableNoteAfter{5000};
  std::chrono::milliseconds unreachableNoteGap{60000};
};

// Receives gRPC's own log lines and the client's notes about broken watches,
// which otherwise would go nowhere (gRPC prints only errors, to standard error,
// until this is set). `severity` is "debug", "info", "warn" or "error".
// Set it once at start-up; it may be called from any thread.
using LogHandler = std::function<void(std::string_view severity, std::string_view message)>;
void setLogHandler(LogHandler handler);

// Safe for use from several threads at once. watch() returns once the store
// has created the watch, or after the request time-out when no endpoint can
// be reached (the stream then keeps trying on its own).
class Client : public KV {
 public:
  // Builds the client; authenticates within the dial timeout when credentials are set.
  static lb::Result<std::unique_ptr<Client>> connect(const Config& config);
};

}  // namespace etcd
