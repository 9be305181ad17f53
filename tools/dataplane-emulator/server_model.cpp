/*
 * Validates Data Plane API server objects against the published member list and turns them into
 * Server values. Each entry point parses with a fresh simdjson parser and hands the element to
 * serverFromElement. That function keeps the compacted object text, reads the members the emulator
 * acts on, and stops at the first failure with a Refusal. parseServer and parseSeed reduce a
 * refusal to its message, while readServer keeps its code and status for the HTTP answer.
 * serversJSON re-emits the stored text unchanged, so listings echo each object as it was sent.
 */
#include "server_model.hpp"

#include <simdjson.h>

#include <algorithm>

#include "util/json_names.hpp"

namespace dpemu {
namespace {

// The members of the published v3 server model: its server parameters and
// name, address, port, id and metadata, in byte order. Its schema allows no
// others. The API's decoder takes a member name whatever its case: exact,
// else under simple case folding, the rule of lb::json::memberNamed
// (MemberNames.MatchExactlyOrUnderSimpleCaseFolding).
// clang-format off
constexpr std::string_view kServerMembers[] = {
    "address", "agent-addr", "agent-check", "agent-inter", "agent-port", "agent-send", "allow_0rtt", "alpn", "backup",
    "check", "check-send-proxy", "check-sni", "check-ssl", "check_alpn", "check_proto", "check_via_socks4", "ciphers",
    "ciphersuites", "client_sigalgs", "cookie", "crl_file", "curves", "downinter", "error_limit", "fall", "fastinter",
    "force_sslv3", "force_tlsv10", "force_tlsv11", "force_tlsv12", "force_tlsv13", "health_check_address",
    "health_check_port", "id", "init-addr", "inter", "log-bufsize", "log_proto", "maintenance", "max_reuse",
    "maxconn", "maxqueue", "metadata", "minconn", "name", "namespace", "no_sslv3", "no_tlsv10", "no_tlsv11",
    "no_tlsv12", "no_tlsv13", "no_verifyhost", "npn", "observe", "on-error", "on-marked-down", "on-marked-up",
    "pool_low_conn", "pool_max_conn", "pool_purge_delay", "port", "proto", "proxy-v2-options", "redir", "resolve-net",
    "resolve-prefer", "resolve_opts", "resolvers", "rise", "send-proxy", "send-proxy-v2", "send_proxy_v2_ssl",
    "send_proxy_v2_ssl_cn", "set-proxy-v2-tlv-fmt", "shard", "sigalgs", "slowstart", "sni", "socks4", "source", "ssl",
    "ssl_cafile", "ssl_certificate", "ssl_max_ver", "ssl_min_ver", "ssl_reuse", "stick", "tcp_ut", "tfo",
    "tls_tickets", "track", "verify", "verifyhost", "weight", "ws",
};
// clang-format on
static_assert(std::ranges::is_sorted(kServerMembers));

// An exact binary search handles the usual spelling cheaply; only a miss pays for the linear scan
// under case folding, so "Name" is still accepted.
bool serverModelMember(std::string_view key) {
  if (std::ranges::binary_search(kServerMembers, key)) return true;
  return std::ranges::any_of(kServerMembers, [&](std::string_view m) { return lb::json::memberNamed(key, m); });
}

// The model's "required" and its pattern ^[^\s]+$, where \s is the
// validator's: space, tab, line feed, form feed and carriage return.
std::optional<Refusal> checkNameOrAddress(std::string_view member, std::string_view value) {
  // A member that was never sent leaves the field empty too, so an absent member and "" both get
  // 602.
  if (value.empty()) return Refusal{602, std::string(member) + " in body is required"};
  if (value.find_first_of(" \t\n\f\r") != std::string_view::npos) {
    return Refusal{605, std::string(member) + R"( in body should match '^[^\s]+$')"};
  }
  return std::nullopt;
}

// Checks run in this order: object shape, then each member as it comes, then the required and
// range checks after the loop. The first failure wins, so a later bad member is never reported.
std::expected<Server, Refusal> serverFromElement(simdjson::dom::element e) {
  const auto refuse = [](std::string message) { return std::unexpected(Refusal{422, std::move(message)}); };
  simdjson::dom::object obj;
  if (e.get_object().get(obj)) return refuse("a server must be a JSON object");
  Server s;
  // The whole element is compacted before any member is checked, so the stored text includes
  // members the emulator ignores.
  s.json = simdjson::minify(e);
  for (auto [key, value] : obj) {
    // An unknown member is refused with 616 as soon as it is reached, before later members are
    // type-checked.
    if (!serverModelMember(key)) {
      return std::unexpected(Refusal{616, "data." + std::string(key) + " in body is a forbidden property"});
    }
    auto text = [&](std::string& out) -> lb::Result<void> {
      std::string_view v;
      if (value.get_string().get(v)) return lb::fail("member " + std::string(key) + " must be a string");
      out = v;
      return {};
    };
    auto number = [&](std::optional<int64_t>& out) -> lb::Result<void> {
      int64_t v = 0;
      // Only INT64 passes, so 80.0 or a value that simdjson stores as UINT64 is refused even if it
      // is whole.
      if (value.type() != simdjson::dom::element_type::INT64 || value.get_int64().get(v)) {
        return lb::fail("member " + std::string(key) + " must be an integer");
      }
      out = v;
      return {};
    };
    auto flag = [&](bool& out) -> lb::Result<void> {
      std::string v;
      if (auto ok = text(v); !ok) return ok;
      if (v != "enabled" && v != "disabled") {
        return lb::fail("member " + std::string(key) + R"( must be "enabled" or "disabled")");
      }
      out = v == "enabled";
      return {};
    };
    const auto named = [&](std::string_view field) { return lb::json::memberNamed(key, field); };
    // Starts as success, so members of the model that no branch below names are accepted without a
    // type check.
    lb::Result<void> ok;
    // The id is type-checked but discarded, since Server has no field for it.
    std::optional<int64_t> id;
    if (named("name")) {
      ok = text(s.name);
    } else if (named("address")) {
      ok = text(s.address);
    } else if (named("port")) {
      ok = number(s.port);
    } else if (named("backup")) {
      ok = flag(s.backup);
    } else if (named("check")) {
      ok = flag(s.check);
    } else if (named("send-proxy")) {
      ok = flag(s.sendProxy);
    } else if (named("inter")) {
      ok = number(s.inter);
    } else if (named("rise")) {
      ok = number(s.rise);
    } else if (named("fall")) {
      ok = number(s.fall);
    } else if (named("id")) {
      ok = number(id);
    } else if (named("metadata") && !value.is_object()) {
      ok = lb::fail("member metadata must be an object");
    }
    // Type errors carry the default 422 code rather than a validator code.
    if (!ok) return refuse(ok.error().text());
  }
  // The validator's order: address, then name, then port.
  if (auto refused = checkNameOrAddress("address", s.address)) return std::unexpected(*refused);
  if (auto refused = checkNameOrAddress("name", s.name)) return std::unexpected(*refused);
  // A missing port passes; 0 gives 609 and 70000 passes this line and gives 608 below.
  if (s.port && *s.port < 1) return std::unexpected(Refusal{609, "port in body should be greater than or equal to 1"});
  if (s.port && *s.port > 65535) {
    return std::unexpected(Refusal{608, "port in body should be less than or equal to 65535"});
  }
  return s;
}

}  // namespace

// Codes and status are dropped here, leaving callers only the message.
lb::Result<Server> parseServer(std::string_view json) {
  simdjson::dom::parser parser;
  simdjson::dom::element e;
  if (auto err = parser.parse(json.data(), json.size()).get(e)) {
    return lb::fail(std::string("invalid JSON: ") + simdjson::error_message(err));
  }
  auto s = serverFromElement(e);
  if (!s) return lb::fail(s.error().message);
  return std::move(*s);
}

std::expected<Server, Refusal> readServer(std::string_view body) {
  simdjson::dom::parser parser;
  simdjson::dom::element e;
  // Bad JSON answers 400 with code 400 and never reaches member validation.
  if (auto err = parser.parse(body.data(), body.size()).get(e)) {
    return std::unexpected(Refusal{400, std::string("parsing body failed: ") + simdjson::error_message(err), 400});
  }
  return serverFromElement(e);
}

std::string serversJSON(const std::vector<Server>& servers) {
  std::string out = "[";
  for (const Server& s : servers) {
    // Anything past the opening "[" means a server was already written: two servers give
    // "[{…},{…}]", and none gives "[]".
    if (out.size() > 1) out += ',';
    out += s.json;
  }
  return out + "]";
}

lb::Result<Backends> parseSeed(std::string_view json) {
  simdjson::dom::parser parser;
  simdjson::dom::element root;
  if (auto err = parser.parse(json.data(), json.size()).get(root)) {
    return lb::fail(std::string("seed: invalid JSON: ") + simdjson::error_message(err));
  }
  simdjson::dom::object backends;
  if (root["backends"].get_object().get(backends)) return lb::fail("seed: \"backends\" must be an object");
  Backends out;
  for (auto [name, list] : backends) {
    // The entry is created before the array check, so an empty array still yields a backend with
    // no servers.
    std::vector<Server>& servers = out[std::string(name)];
    simdjson::dom::array arr;
    if (list.get_array().get(arr)) return lb::fail("seed: backend " + std::string(name) + ": not an array");
    for (simdjson::dom::element e : arr) {
      auto s = serverFromElement(e);
      if (!s) return lb::fail("seed: backend " + std::string(name) + ": " + s.error().message);
      // Names are compared exactly within one backend, so "a" and "A" both stay, and the same name
      // may appear in other backends.
      for (const Server& other : servers) {
        if (other.name == s->name)
          return lb::fail("seed: backend " + std::string(name) + ": server " + s->name + " twice");
      }
      servers.push_back(std::move(*s));
    }
  }
  return out;
}

}  // namespace dpemu
