#pragma once
// The etcd v3 client over gRPC. This header keeps gRPC out of its users.

#include <chrono>
#include <functional>
#include <memory>
#include <source_location>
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
  // PEM files for TLS (empty: not set): the CA certificates to trust in place
  // of the system's store, and the client certificate (with its chain) and
  // its key presented to etcd. Messages name them by the daemon's variables
  // ETCD_CACERT, ETCD_CERT and ETCD_KEY. When any is set, an endpoint
  // without a scheme uses TLS too, as with etcd's own client. Every new
  // connection uses the files as they are then: a file replaced on disk is
  // read again, and kept out of use, with a warning, while it is unusable.
  std::string caFile{};
  std::string certFile{};
  std::string keyFile{};
  // Bound on one attempt of a request (waiting for a connection included); an
  // operation gives up after twice this.
  std::chrono::milliseconds requestTimeout{5000};
  // While no endpoint can be reached, a warning after this long, the next
  // twice as long later, each gap doubling up to `unreachableNoteGap`; one
  // note when a connection is made again. Through the log handler.
  std::chrono::milliseconds unreachableNoteAfter{5000};
  std::chrono::milliseconds unreachableNoteGap{60000};
};

// One record for the daemon's log: a note of the client (a broken watch,
// an outage, renewed TLS files) or a line of gRPC's own, which otherwise
// would go to standard error. `severity` is "info" or "warn" ("debug" for
// gRPC's lines that only GRPC_VERBOSITY=debug brings); `where` is the
// client's code that wrote it; for gRPC's lines, `grpcSource` is gRPC's own
// file and line ("tsi/ssl_transport_security.cc:1501").
// What a record tells of etcd's reachability: the outage warnings and the
// note that ends them, for a caller that shows an outage elsewhere too.
enum class Reachability { Unchanged, Unreachable, Reachable };
struct LogRecord {
  std::string_view severity;
  std::string_view message;
  std::source_location where;
  std::string_view grpcSource{};
  Reachability reachability = Reachability::Unchanged;
};
// Receives the records; may be called from any thread. gRPC's error lines
// (the only ones it writes unless GRPC_VERBOSITY asks for more) come at
// info, each text at most once a minute and at most ten a minute in all: an
// endpoint that cannot be reached shows through the client's own outage
// warnings, which name it and the cause. Set it once at start-up.
using LogHandler = std::function<void(const LogRecord& record)>;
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
