#pragma once
// The client's own notes and gRPC's lines, sent to the handler given to
// setLogHandler (or nowhere while there is none). Private to src/etcd.

#include <chrono>
#include <cstddef>
#include <optional>
#include <source_location>
#include <string>
#include <string_view>
#include <unordered_map>

#include "etcd/client.hpp"

namespace etcd::detail {

void note(std::string_view severity, std::string_view message,
          std::source_location where = std::source_location::current());
// An outage warning, or the note that one has ended.
void reachabilityNote(Reachability reachability, std::string_view severity, std::string_view message,
                      std::source_location where = std::source_location::current());

// How many of gRPC's error lines are written: each text at most once a
// minute, and at most kPerWindow lines in each minute (counted from the
// first line after a quiet minute). gRPC writes one to three of them per
// failed connection attempt, none of which tells more than the outage
// warning does.
class LineLimit {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr Clock::duration kWindow = std::chrono::minutes(1);
  static constexpr size_t kPerWindow = 10;

  bool admit(std::string_view text, Clock::time_point now);

 private:
  Clock::time_point windowStart_{};
  size_t inWindow_ = 0;
  bool started_ = false;
  std::unordered_map<std::string, Clock::time_point> lastWritten_;
};

// The last TLS alert a server sent, as OpenSSL words it ("tlsv13 alert
// certificate required"), when gRPC reported it within `within`. gRPC's
// status for a connection that a server closes after the handshake says only
// "Endpoint read failed"; its log line is the one place that tells why.
std::optional<std::string> recentTlsAlert(std::chrono::steady_clock::duration within);

}  // namespace etcd::detail
