#pragma once
// An emulator of HAProxy's Data Plane API (v3 paths) for the resources the
// daemon uses: the configuration version, transactions, and the servers of
// existing backends. It serves real HTTP on a loopback port, in-process for
// tests or as the executable dataplane-emulator for the local stack.
//
// Behaviour follows the real API: a transaction begins at the current
// version (409 when stale) and stages a copy of the configuration that only
// requests naming it see; its commit replaces the configuration whole, bumps
// the version and outdates the other open transactions at that version (406
// when they commit); at most 20 transactions are open at once (429). Error
// bodies are {"code":N,"message":"..."}. Paths match with or without a
// trailing "/"; names are taken from the raw, still escaped path segments.
//
// For tests it records every request and can fail chosen requests.

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "server_model.hpp"
#include "util/error.hpp"

namespace dpemu {

struct Configuration {
  int64_t version = 1;
  Backends backends{};
};

using Headers = std::vector<std::pair<std::string, std::string>>;

// One request as it arrived.
struct Request {
  std::string method{};
  std::string target{};  // the request target as sent: path, and "?" and query when present
  std::string path{};    // raw, still escaped
  std::string query{};   // raw, without "?"
  Headers headers{};
  std::string body{};
  int remotePort = 0;                               // one value per TCP connection of the client
  std::string header(std::string_view name) const;  // first value, name without regard to case; "" if absent
};

// Fails chosen requests: from the nth request matching method and pathRegex,
// `times` requests (0: all of them) are answered with status, headers and body
// instead of the API's own answer (status 0: the API's own answer), after
// `delay`, or not before the emulator stops when `hang` is set.
struct Fault {
  std::string method{};     // exact; empty matches any
  std::string pathRegex{};  // ECMAScript, matched against the whole raw path
  int nth = 1;
  int times = 1;
  int status = 500;
  std::string body{};  // sent as is; empty sends no body
  Headers headers{};   // for example {"Location", "..."} for a redirect
  std::chrono::milliseconds delay{0};
  bool hang = false;  // no answer until the emulator stops
};

struct Options {
  Backends backends{};  // the starting configuration
  int64_t version = 1;
  // Basic authentication is required when user is not empty (401 otherwise).
  std::string user{};
  std::string password{};
  size_t maxOpenTransactions = 20;
  // Called with the configuration a commit is about to make, while the
  // emulator is locked, to bring what serves it in line (HaproxySync::apply).
  // An error refuses the commit as HAProxy's own refusal of a configuration
  // does: the answer is 400 "validation error: <text>", the transaction ends,
  // and the configuration and its version stay as they were.
  std::function<lb::Result<void>(const Configuration&)> applyCommit{};
  // Called after each commit with the configuration it made, while the
  // emulator is locked: it must not call back into the emulator.
  std::function<void(const Configuration&)> onCommit{};
  // Called after each answer, for a request log.
  std::function<void(const Request&, int status)> onRequest{};
};

class Emulator {
 public:
  explicit Emulator(Options options = {});
  ~Emulator();  // stops the server
  Emulator(const Emulator&) = delete;
  Emulator& operator=(const Emulator&) = delete;

  // Listens on host:port (port 0: a free port) and serves from a thread of
  // its own; returns the port, listening already.
  lb::Result<int> start(const std::string& host = "127.0.0.1", int port = 0);
  // Stops serving; hung requests are released. Safe to call twice.
  void stop();

  int port() const;
  std::string url() const;  // "http://127.0.0.1:<port>"

  // Every request so far, oldest first.
  std::vector<Request> requests() const;
  void clearRequests();

  // Fails when pathRegex is not a valid regular expression.
  lb::Result<void> inject(Fault fault);
  void clearFaults();

  int64_t version() const;
  Configuration configuration() const;  // as committed
  // The committed servers of a backend (empty for an unknown one).
  std::vector<Server> servers(const std::string& backend) const;
  // Transactions begun and neither committed nor aborted (outdated ones included).
  size_t openTransactions() const;

 private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace dpemu
