/*
 * An in-process HTTP server that emulates a configuration API for tests, serving versioned backend
 * server lists under one path prefix, with transactions, basic authentication and injectable
 * faults. Every request goes through State::handle under one mutex. There it is logged, matched
 * against the armed faults, authorized, and then routed by hand on the raw path to handlers. Those
 * handlers read or change either the live configuration or a transaction's staged copy. commit
 * raises the version and marks transactions begun at the old version as outdated, and
 * opts.applyCommit can veto it. start binds and runs the listener on its own thread, and stop
 * releases hung or delayed requests and joins that thread.
 */
#include "emulator.hpp"

#include <httplib.h>

#include <algorithm>
#include <charconv>
#include <condition_variable>
#include <mutex>
#include <random>
#include <regex>
#include <thread>

namespace dpemu {
namespace {

constexpr std::string_view kPrefix = "/v3/services/haproxy/";

void appendJSONString(std::string& out, std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  out += '"';
  for (unsigned char c : s) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c == '\n') {
      out += "\\n";
    } else if (c < 0x20) {
      out += "\\u00";
      out += kHex[c >> 4];
      out += kHex[c & 15];
    } else {
      out += static_cast<char>(c);
    }
  }
  out += '"';
}

struct Answer {
  int status = 200;
  std::string body;
  Headers headers;
};

Answer jsonAnswer(int status, std::string body) { return Answer{status, std::move(body), {}}; }

// The API's error body: {"code":N,"message":"..."}, its code the status
// unless a validation failure gives its own.
Answer errorAnswer(int status, std::string_view message, int code = 0) {
  // A code of 0 means the body's code is the HTTP status itself.
  std::string body = "{\"code\":" + std::to_string(code != 0 ? code : status) + ",\"message\":";
  appendJSONString(body, message);
  body += "}";
  return Answer{status, std::move(body), {}};
}

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Decodes %XX escapes; in a query, "+" stands for a space.
std::string unescape(std::string_view s, bool query) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    // A '%' not followed by two hex digits is copied literally: "a%2Fb" gives "a/b", but "%4"
    // stays "%4".
    if (s[i] == '%' && i + 2 < s.size() && hexValue(s[i + 1]) >= 0 && hexValue(s[i + 2]) >= 0) {
      out += static_cast<char>(hexValue(s[i + 1]) * 16 + hexValue(s[i + 2]));
      i += 2;
    } else if (query && s[i] == '+') {
      out += ' ';
    } else {
      out += s[i];
    }
  }
  return out;
}

// The first value of each key of a raw query.
std::map<std::string, std::string> parseQuery(std::string_view raw) {
  std::map<std::string, std::string> values;
  while (!raw.empty()) {
    // Pairs are split on '&' and empty pairs are skipped; a key without '=' gets an empty value,
    // and try_emplace keeps the first value, so "version=3&version=4" gives version "3".
    size_t amp = raw.find('&');
    std::string_view pair = raw.substr(0, amp);
    raw = amp == std::string_view::npos ? std::string_view() : raw.substr(amp + 1);
    if (pair.empty()) continue;
    size_t eq = pair.find('=');
    std::string key = unescape(pair.substr(0, eq), true);
    std::string value = eq == std::string_view::npos ? "" : unescape(pair.substr(eq + 1), true);
    values.try_emplace(std::move(key), std::move(value));
  }
  return values;
}

std::optional<int64_t> parseInt(std::string_view s) {
  int64_t v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  // The whole string must be one integer that fits in int64_t: "", "12x" and out-of-range values
  // give nullopt, and from_chars accepts a leading '-' but not '+' or spaces.
  if (ec != std::errc() || end != s.data() + s.size() || s.empty()) return std::nullopt;
  return v;
}

std::string base64(std::string_view in) {
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  size_t i = 0;
  // Each group of three bytes becomes four characters. A leftover single byte gives two characters
  // and "==", and two leftover bytes give three characters and "=". For example, "ab" is n =
  // 0x616200, whose 6-bit groups 24, 22 and 8 give "YWI=".
  for (; i + 2 < in.size(); i += 3) {
    uint32_t n = (uint8_t(in[i]) << 16) | (uint8_t(in[i + 1]) << 8) | uint8_t(in[i + 2]);
    for (int shift : {18, 12, 6, 0}) out += kAlphabet[(n >> shift) & 63];
  }
  if (i + 1 == in.size()) {
    uint32_t n = uint8_t(in[i]) << 16;
    out += kAlphabet[(n >> 18) & 63];
    out += kAlphabet[(n >> 12) & 63];
    out += "==";
  } else if (i + 2 == in.size()) {
    uint32_t n = (uint8_t(in[i]) << 16) | (uint8_t(in[i + 1]) << 8);
    out += kAlphabet[(n >> 18) & 63];
    out += kAlphabet[(n >> 12) & 63];
    out += kAlphabet[(n >> 6) & 63];
    out += '=';
  }
  return out;
}

std::string transactionJSON(int64_t version, const std::string& id, std::string_view status) {
  std::string out = "{\"_version\":" + std::to_string(version) + ",\"id\":";
  appendJSONString(out, id);
  out += ",\"status\":";
  appendJSONString(out, status);
  out += "}";
  return out;
}

}  // namespace

std::string Request::header(std::string_view name) const {
  for (const auto& [key, value] : headers) {
    // Header names are compared case-insensitively and the first match wins; an absent header and
    // an empty value both give "".
    if (key.size() == name.size() && std::equal(key.begin(), key.end(), name.begin(),
                                                [](char a, char b) { return std::tolower(a) == std::tolower(b); })) {
      return value;
    }
  }
  return "";
}

struct Emulator::State {
  struct Txn {
    std::string id;
    // The configuration version the transaction began from; once a commit moves past it, the
    // transaction can only be read or deleted.
    int64_t version = 0;
    bool outdated = false;
    Backends backends;  // the staged configuration
  };
  struct ArmedFault {
    Fault fault;
    std::regex path;
    // seen counts every matching request and fired counts the answers the fault has given;
    // takeFault compares them with nth and times.
    int seen = 0;
    int fired = 0;
  };

  Options opts;
  // Guards every field below; requests are handled one at a time because handle holds it while
  // routing, and releases it only while a fault delays or hangs a request.
  mutable std::mutex mu;
  std::condition_variable wake;  // releases delayed and hung requests at stop
  bool stopping = false;
  Configuration config;
  std::map<std::string, Txn> txns;
  std::vector<Request> log;
  std::vector<ArmedFault> faults;
  int64_t reloads = 0;
  // The random source for transaction IDs, reached only under mu.
  std::mt19937_64 rng{std::random_device{}()};

  httplib::Server svr;
  std::thread thread;
  int port = 0;

  void handle(const httplib::Request& req, httplib::Response& res);
  std::optional<Fault> takeFault(const Request& r);
  Answer authorize(const Request& r) const;
  Answer route(const Request& r);
  Answer version(const std::map<std::string, std::string>& q) const;
  Answer beginTxn(const std::map<std::string, std::string>& q);
  Answer commitTxn(const std::string& id);
  Answer servers(const std::string& method, const std::string& backend, const std::optional<std::string>& server,
                 const std::map<std::string, std::string>& q, const std::string& body);
  Answer changeServers(Backends& view, const std::string& method, const std::string& backend,
                       const std::optional<std::string>& server, const std::optional<Server>& s);
  std::string newID();
  lb::Result<void> commit(Backends backends);
};

std::optional<Fault> Emulator::State::takeFault(const Request& r) {
  std::optional<Fault> chosen;
  // Every matching fault counts the request, even after another has been chosen. The first fault
  // whose nth match has been reached and whose times (0 for no limit) are not used up fires. With
  // nth 2 and times 1, the first match passes, the second fires, and later ones pass again.
  for (ArmedFault& a : faults) {
    if (!a.fault.method.empty() && a.fault.method != r.method) continue;
    if (!std::regex_match(r.path, a.path)) continue;
    ++a.seen;
    if (chosen || a.seen < a.fault.nth || (a.fault.times != 0 && a.fired >= a.fault.times)) continue;
    ++a.fired;
    chosen = a.fault;
  }
  return chosen;
}

Answer Emulator::State::authorize(const Request& r) const {
  // An empty user turns authentication off; status 0 tells handle that the request may go on.
  if (opts.user.empty() || r.header("Authorization") == "Basic " + base64(opts.user + ":" + opts.password)) {
    return Answer{0, {}, {}};
  }
  Answer a = errorAnswer(401, "invalid credentials");
  a.headers.emplace_back("WWW-Authenticate", "Basic realm=\"dataplane\"");
  return a;
}

void Emulator::State::handle(const httplib::Request& req, httplib::Response& res) {
  Request r;
  r.method = req.method;
  r.target = req.target;
  // The path is the raw target up to '?', still percent-encoded; the query is kept raw for
  // parseQuery.
  size_t qmark = req.target.find('?');
  r.path = req.target.substr(0, qmark);
  if (qmark != std::string::npos) r.query = req.target.substr(qmark + 1);
  for (const auto& [key, value] : req.headers) {
    // httplib adds the peer's and its own address as pseudo-headers.
    if (key == "REMOTE_ADDR" || key == "REMOTE_PORT" || key == "LOCAL_ADDR" || key == "LOCAL_PORT") continue;
    r.headers.emplace_back(key, value);
  }
  r.body = req.body;
  r.remotePort = req.remote_port;

  Answer answer;
  {
    std::unique_lock lock(mu);
    // Logging comes first, so requests that are denied or answered by a fault are recorded too.
    log.push_back(r);
    if (std::optional<Fault> f = takeFault(r)) {
      if (f->hang) {
        // Both waits release mu; a hang lasts until stop, and a delay ends early if stop comes
        // first.
        wake.wait(lock, [&] { return stopping; });
      } else if (f->delay.count() > 0) {
        wake.wait_for(lock, f->delay, [&] { return stopping; });
      }
      // A fault with status 0 only delays the request and then routes it, without the
      // authorization check.
      answer = f->status != 0 ? Answer{f->status, f->body, f->headers} : route(r);
    } else if (Answer denied = authorize(r); denied.status != 0) {
      answer = std::move(denied);
    } else {
      answer = route(r);
    }
  }
  res.status = answer.status;
  for (const auto& [key, value] : answer.headers) res.set_header(key, value);
  if (!answer.body.empty()) res.set_content(answer.body, "application/json");
  // The callback runs after mu is released and gets the final status.
  if (opts.onRequest) opts.onRequest(r, answer.status);
}

Answer Emulator::State::route(const Request& r) {
  std::string_view path = r.path;
  // One trailing slash is removed, but a path of only "/" is kept as it is.
  if (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  if (!path.starts_with(kPrefix)) return errorAnswer(404, "path " + r.path + " not found");
  std::vector<std::string> seg;
  // Segments are split on '/' before they are decoded, so "backends/a%2Fb/servers" keeps "a/b" as
  // one backend name; empty segments are kept and so fail every route.
  for (std::string_view rest = path.substr(kPrefix.size());;) {
    size_t slash = rest.find('/');
    seg.push_back(unescape(rest.substr(0, slash), false));
    if (slash == std::string_view::npos) break;
    rest.remove_prefix(slash + 1);
  }
  const auto q = parseQuery(r.query);
  const std::string& m = r.method;
  auto notAllowed = [&] { return errorAnswer(405, "method " + m + " not allowed on " + r.path); };

  if (seg.size() == 2 && seg[0] == "configuration" && seg[1] == "version") {
    return m == "GET" ? version(q) : notAllowed();
  }
  if (seg.size() == 1 && seg[0] == "transactions") {
    if (m == "POST") return beginTxn(q);
    if (m != "GET") return notAllowed();
    std::string out = "[";
    // Transactions are listed in the map's order, sorted by ID.
    for (const auto& [id, t] : txns) {
      if (out.size() > 1) out += ',';
      out += transactionJSON(t.version, id, t.outdated ? "outdated" : "in_progress");
    }
    return jsonAnswer(200, out + "]");
  }
  if (seg.size() == 2 && seg[0] == "transactions") {
    auto it = txns.find(seg[1]);
    // The method is checked before existence, so an unsupported method gets 405 even for an
    // unknown transaction.
    if (m != "GET" && m != "PUT" && m != "DELETE") return notAllowed();
    if (it == txns.end()) return errorAnswer(404, "transaction " + seg[1] + " does not exist");
    if (m == "GET") {
      return jsonAnswer(
          200, transactionJSON(it->second.version, it->first, it->second.outdated ? "outdated" : "in_progress"));
    }
    if (m == "PUT") return commitTxn(seg[1]);
    // DELETE drops the staged changes without committing them.
    txns.erase(it);
    return Answer{204, {}, {}};
  }
  if ((seg.size() == 4 || seg.size() == 5) && seg[0] == "configuration" && seg[1] == "backends" &&
      seg[3] == "servers") {
    std::optional<std::string> server;
    if (seg.size() == 5) server = seg[4];
    return servers(m, seg[2], server, q, r.body);
  }
  return errorAnswer(404, "path " + r.path + " not found");
}

Answer Emulator::State::version(const std::map<std::string, std::string>& q) const {
  auto id = q.find("transaction_id");
  // Without transaction_id the live version is returned, and with it the version the transaction
  // began from.
  if (id == q.end()) return jsonAnswer(200, std::to_string(config.version));
  auto it = txns.find(id->second);
  if (it == txns.end()) return errorAnswer(400, "transaction " + id->second + " does not exist");
  return jsonAnswer(200, std::to_string(it->second.version));
}

std::string Emulator::State::newID() {
  static constexpr char kHex[] = "0123456789abcdef";
  uint64_t hi = rng(), lo = rng();
  // Two 64-bit draws are taken; the version nibble and the two variant bits are forced, and the 32
  // hex digits are grouped 8-4-4-4-12 by dashes after digits 8, 12, 16 and 20.
  hi = (hi & ~0xF000ull) | 0x4000ull;                  // version 4
  lo = (lo & ~(0xC000ull << 48)) | (0x8000ull << 48);  // RFC 4122 variant
  std::string out;
  for (int i = 0; i < 32; ++i) {
    uint64_t word = i < 16 ? hi : lo;
    out += kHex[(word >> (60 - 4 * (i % 16))) & 15];
    if (i == 7 || i == 11 || i == 15 || i == 19) out += '-';
  }
  return out;
}

Answer Emulator::State::beginTxn(const std::map<std::string, std::string>& q) {
  auto v = q.find("version");
  if (v == q.end()) return errorAnswer(400, "version is required");
  std::optional<int64_t> given = parseInt(v->second);
  if (!given) return errorAnswer(400, "version must be an integer");
  // A transaction can only begin at the current version; the limit on open transactions is checked
  // after that.
  if (*given != config.version) {
    return errorAnswer(409, "version mismatch: version in configuration file is " + std::to_string(config.version) +
                                ", given version is " + std::to_string(*given));
  }
  if (txns.size() >= opts.maxOpenTransactions) return errorAnswer(429, "too many open transactions");
  std::string id = newID();
  // The transaction starts from its own copy of the live backends, so its changes are invisible
  // until commit.
  txns[id] = Txn{id, config.version, false, config.backends};
  return jsonAnswer(201, transactionJSON(config.version, id, "in_progress"));
}

lb::Result<void> Emulator::State::commit(Backends backends) {
  // Nothing changes if applyCommit refuses: the new configuration is only built until then. Both
  // callbacks run with mu held, so they must not call the Emulator's accessors, which take the
  // same mutex.
  Configuration next{config.version + 1, std::move(backends)};
  if (opts.applyCommit) {
    if (auto applied = opts.applyCommit(next); !applied) return applied;
  }
  for (auto& [id, t] : txns) {
    // Only transactions begun at the version being replaced are marked; commitTxn also refuses any
    // whose version differs.
    if (t.version == config.version) t.outdated = true;
  }
  config = std::move(next);
  ++reloads;
  if (opts.onCommit) opts.onCommit(config);
  return {};
}

Answer Emulator::State::commitTxn(const std::string& id) {
  // route has already checked that the ID exists, so at() cannot throw here.
  Txn& t = txns.at(id);
  if (t.outdated || t.version != config.version) {
    t.outdated = true;
    return errorAnswer(406, "transaction " + id + " is outdated and cannot be committed");
  }
  Txn done = std::move(t);
  // The transaction is removed before the commit, so it is used up even when the commit is
  // refused.
  txns.erase(id);
  if (auto ok = commit(std::move(done.backends)); !ok)
    return errorAnswer(400, "validation error: " + ok.error().text());
  Answer a = jsonAnswer(202, transactionJSON(done.version, id, "success"));
  // Reload-ID is the number of commits made so far.
  a.headers.emplace_back("Reload-ID", std::to_string(reloads));
  return a;
}

Answer Emulator::State::servers(const std::string& method, const std::string& backend,
                                const std::optional<std::string>& server, const std::map<std::string, std::string>& q,
                                const std::string& body) {
  // Checks run in order: method against list or single server, then the body, then the
  // transaction, then the version; an earlier failure hides any later one.
  if (method != "GET" && method != "POST" && method != "PUT" && method != "DELETE") {
    return errorAnswer(405, "method " + method + " not allowed");
  }
  const bool onList = !server.has_value();
  if ((method == "POST" && !onList) || ((method == "PUT" || method == "DELETE") && onList)) {
    return errorAnswer(405, "method " + method + " not allowed");
  }
  // The body is read and validated before anything else is looked at, as the
  // API binds and validates a request before its handler runs.
  std::optional<Server> sent;
  if (method == "POST" || method == "PUT") {
    auto s = readServer(body);
    if (!s) return errorAnswer(s.error().status, s.error().message, s.error().code);
    sent = std::move(*s);
  }
  auto txid = q.find("transaction_id");
  Txn* txn = nullptr;
  if (txid != q.end()) {
    auto it = txns.find(txid->second);
    if (it == txns.end()) return errorAnswer(400, "transaction " + txid->second + " does not exist");
    txn = &it->second;
  }
  Backends& view = txn != nullptr ? txn->backends : config.backends;

  if (method == "GET") {
    auto be = view.find(backend);
    // Listing an unknown backend gives "[]", while asking for a single server in it gives 404.
    if (!server) return jsonAnswer(200, be == view.end() ? "[]" : serversJSON(be->second));
    if (be != view.end()) {
      for (const Server& s : be->second) {
        if (s.name == *server) return jsonAnswer(200, s.json);
      }
    }
    return errorAnswer(404, "missing object: server " + *server + " does not exist in backend " + backend);
  }
  // Inside a transaction the change stays staged; no version is needed and nothing is committed.
  if (txn != nullptr) return changeServers(view, method, backend, server, sent);

  // A change outside a transaction names the version it was made against and
  // takes effect at once.
  auto v = q.find("version");
  if (v == q.end()) return errorAnswer(400, "version or transaction not specified");
  std::optional<int64_t> given = parseInt(v->second);
  if (!given) return errorAnswer(400, "version must be an integer");
  if (*given != config.version) {
    return errorAnswer(409, "version mismatch: version in configuration file is " + std::to_string(config.version) +
                                ", given version is " + std::to_string(*given));
  }
  // Outside a transaction the change is made on a copy and committed only on a 2xx answer, so a
  // refused change leaves the live configuration untouched.
  Backends staged = config.backends;
  Answer a = changeServers(staged, method, backend, server, sent);
  if (a.status >= 200 && a.status <= 299) {
    if (auto ok = commit(std::move(staged)); !ok) return errorAnswer(400, "validation error: " + ok.error().text());
    a.headers.emplace_back("Reload-ID", std::to_string(reloads));
  }
  return a;
}

Answer Emulator::State::changeServers(Backends& view, const std::string& method, const std::string& backend,
                                      const std::optional<std::string>& server, const std::optional<Server>& s) {
  auto be = view.find(backend);
  if (be == view.end()) {
    // An unknown backend is 400 for POST and 404 for PUT and DELETE.
    return errorAnswer(method == "POST" ? 400 : 404, "missing object: backend " + backend + " does not exist");
  }
  std::vector<Server>& list = be->second;
  auto named = [&](const std::string& name) {
    return std::find_if(list.begin(), list.end(), [&](const Server& x) { return x.name == name; });
  };
  if (method == "DELETE") {
    auto it = named(*server);
    if (it == list.end())
      return errorAnswer(404, "missing object: server " + *server + " does not exist in backend " + backend);
    list.erase(it);
    return Answer{202, {}, {}};
  }

  if (method == "POST") {
    // s is set here because servers reads a body for every POST and PUT.
    if (named(s->name) != list.end()) {
      return errorAnswer(409, "object already exists: server " + s->name + " already exists in backend " + backend);
    }
    list.push_back(*s);
    return jsonAnswer(202, s->json);
  }
  // PUT replaces the server named in the path with the one sent, keeping its place in the list.
  auto it = named(*server);
  if (it == list.end())
    return errorAnswer(404, "missing object: server " + *server + " does not exist in backend " + backend);
  *it = *s;
  return jsonAnswer(202, s->json);
}

Emulator::Emulator(Options options) : state_(std::make_unique<State>()) {
  // The configuration is copied out of options before they are moved into opts.
  state_->config.version = options.version;
  state_->config.backends = options.backends;
  state_->opts = std::move(options);
  httplib::Server& svr = state_->svr;
  // Each idle keep-alive connection holds a worker; the default pool of 8
  // and 5 requests per connection are too few for tests and the local stack.
  svr.new_task_queue = [] { return new httplib::ThreadPool(32); };
  svr.set_keep_alive_max_count(100000);
  svr.set_keep_alive_timeout(60);
  // httplib writes headers and body separately; without this each answer
  // waits for the client's delayed acknowledgement.
  svr.set_tcp_nodelay(true);
  // The raw State pointer stays valid for the handlers because the destructor stops the server and
  // joins its thread before state_ goes.
  auto handler = [s = state_.get()](const httplib::Request& req, httplib::Response& res) { s->handle(req, res); };
  // httplib matches decoded paths; routing on the raw path is ours, so one
  // catch-all per method takes everything.
  const std::string any = "[\\s\\S]*";
  svr.Get(any, handler);
  svr.Post(any, handler);
  svr.Put(any, handler);
  svr.Delete(any, handler);
  svr.Patch(any, handler);
  svr.Options(any, handler);
}

Emulator::~Emulator() { stop(); }

lb::Result<int> Emulator::start(const std::string& host, int port) {
  State& s = *state_;
  if (s.thread.joinable()) return lb::fail("emulator: already started");
  // Port 0 lets httplib choose a port and return it; otherwise the bool result of binding is
  // turned into the port or -1.
  int bound = port == 0 ? s.svr.bind_to_any_port(host) : (s.svr.bind_to_port(host, port) ? port : -1);
  if (bound < 0) return lb::fail("emulator: cannot listen on " + host + ":" + std::to_string(port));
  s.port = bound;
  // The thread captures s by reference, which stays valid because the State is owned through
  // state_.
  s.thread = std::thread([&s] { s.svr.listen_after_bind(); });
  // httplib's stop() does nothing until the listening loop runs, so a stop
  // right after start would leave the thread listening for ever.
  while (!s.svr.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  return bound;
}

void Emulator::stop() {
  State& s = *state_;
  {
    std::lock_guard lock(s.mu);
    // stopping is set under mu, so a waiting handler cannot miss it between checking it and
    // sleeping; it is never reset.
    s.stopping = true;
  }
  // Waiters are released before svr.stop and the join, so a hung request cannot hold a worker the
  // shutdown is waiting for.
  s.wake.notify_all();
  s.svr.stop();
  if (s.thread.joinable()) s.thread.join();
}

int Emulator::port() const { return state_->port; }

std::string Emulator::url() const { return "http://127.0.0.1:" + std::to_string(state_->port); }

std::vector<Request> Emulator::requests() const {
  std::lock_guard lock(state_->mu);
  // Returns a copy, so callers can read it while new requests arrive.
  return state_->log;
}

void Emulator::clearRequests() {
  std::lock_guard lock(state_->mu);
  state_->log.clear();
}

lb::Result<void> Emulator::inject(Fault fault) {
  std::regex re;
  try {
    // The pattern is compiled before the lock is taken, so a bad pattern fails without touching
    // the faults; new faults go after older ones, which takeFault tries first.
    re = std::regex(fault.pathRegex);
  } catch (const std::regex_error& e) {
    return lb::fail("emulator: fault path " + fault.pathRegex + ": " + e.what());
  }
  std::lock_guard lock(state_->mu);
  state_->faults.push_back(State::ArmedFault{std::move(fault), std::move(re), 0, 0});
  return {};
}

void Emulator::clearFaults() {
  std::lock_guard lock(state_->mu);
  state_->faults.clear();
}

int64_t Emulator::version() const {
  std::lock_guard lock(state_->mu);
  return state_->config.version;
}

Configuration Emulator::configuration() const {
  std::lock_guard lock(state_->mu);
  return state_->config;
}

std::vector<Server> Emulator::servers(const std::string& backend) const {
  std::lock_guard lock(state_->mu);
  auto it = state_->config.backends.find(backend);
  // Returns a copy of the live list, or an empty list for an unknown backend.
  return it == state_->config.backends.end() ? std::vector<Server>{} : it->second;
}

size_t Emulator::openTransactions() const {
  std::lock_guard lock(state_->mu);
  return state_->txns.size();
}

}  // namespace dpemu
