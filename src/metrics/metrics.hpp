#pragma once
// Prometheus series about the two roads and their peers, served on
// GET /metrics by an exporter that main starts when LBSYNCD_METRICS_LISTEN
// names an address.
//
// The recording calls below are what the roads see. While no exporter runs
// (the default) each is one atomic load and a return, so the roads pay
// nothing for series nobody serves. While one runs, each is a counter or
// gauge update (a histogram takes its own short lock): the exporter's threads
// read the values without ever holding a lock that a road waits on for
// longer than such an update. Every call is safe from any thread.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "util/error.hpp"

namespace metrics {

// What became of one spec-watch event; every event counts once.
enum class SpecOutcome { Applied, Failed, Invalid, Skipped, Deleted };

// Why a blocklist record stayed out of the file.
enum class SkippedRecord { Expired, Invalid };

namespace detail {
extern std::atomic<bool> on;
void specEvent(SpecOutcome outcome);
void specApplied(std::chrono::steady_clock::duration took, bool succeeded);
void statusWritebackFailed();
void blocklistWritten(bool ok, size_t entries);
void blocklistSkipped(SkippedRecord reason, uint64_t n);
void etcdState(bool connected, std::chrono::steady_clock::duration outage);
void dataplaneRequest(std::string_view method, long status);
void transactionsOpen(int64_t delta);
}  // namespace detail

inline bool recording() { return detail::on.load(std::memory_order_acquire); }

// One spec-watch event's outcome.
inline void specEvent(SpecOutcome outcome) {
  if (recording()) detail::specEvent(outcome);
}
// One document's apply: how long from its first request to the commit's
// answer or the abort, and whether it took effect (which stamps the last
// success).
inline void specApplied(std::chrono::steady_clock::duration took, bool succeeded) {
  if (recording()) detail::specApplied(took, succeeded);
}
// One failed attempt to write a status record back.
inline void statusWritebackFailed() {
  if (recording()) detail::statusWritebackFailed();
}
// One blocklist write; `entries` is the number of addresses in the file it
// wrote (ignored when it failed).
inline void blocklistWritten(bool ok, size_t entries) {
  if (recording()) detail::blocklistWritten(ok, entries);
}
// `n` blocklist records left out for `reason`.
inline void blocklistSkipped(SkippedRecord reason, uint64_t n) {
  if (recording() && n != 0) detail::blocklistSkipped(reason, n);
}
// What one look at the etcd client's channels saw: whether an endpoint is
// connected, and how long none has answered (zero when one does).
inline void etcdState(bool connected, std::chrono::steady_clock::duration outage) {
  if (recording()) detail::etcdState(connected, outage);
}
// One exchange with the Data Plane API (each hop of a redirect counts):
// `method` as sent, `status` the answer's HTTP status, or 0 when the
// transport failed before one came.
inline void dataplaneRequest(std::string_view method, long status) {
  if (recording()) detail::dataplaneRequest(method, status);
}
// Transactions begun (delta > 0) or seen to end (delta < 0); the ones left
// recorded by an earlier run count from the start.
inline void transactionsOpen(int64_t delta) {
  if (recording()) detail::transactionsOpen(delta);
}

// Where the exporter listens: an IPv4 literal or an IPv6 literal in
// brackets, and a port.
struct ListenAddress {
  std::string host;  // without brackets
  uint16_t port = 0;
  bool v6 = false;
  // "127.0.0.1:9464", "[::1]:9464"
  std::string text() const;
};

// Reads "host:port" (127.0.0.1:9464, [::1]:9464). The port is 1 to 65535, or
// 0 for one the system picks.
lb::Result<ListenAddress> parseListenAddress(std::string_view text);

// Serves the series over HTTP on threads of its own (civetweb's: one that
// accepts, two that answer): GET /metrics gives the text exposition format,
// any other path 404 and any other method on it 405. A client that sends
// nothing or reads slowly holds one answering thread until its time-out,
// never a road. The series themselves are made at the first start and live
// as long as the process; recording is on from the start until the exporter
// goes.
class Exporter {
 public:
  // Fails when the address cannot be bound (the cause in civetweb's words).
  static lb::Result<std::unique_ptr<Exporter>> start(const ListenAddress& address, std::string_view version);
  ~Exporter();
  Exporter(const Exporter&) = delete;
  Exporter& operator=(const Exporter&) = delete;

  // The port bound (the one the system picked when asked for 0).
  uint16_t port() const { return port_; }

 private:
  struct Server;
  explicit Exporter(std::unique_ptr<Server> server, uint16_t port);

  std::unique_ptr<Server> server_;
  uint16_t port_;
};

}  // namespace metrics
