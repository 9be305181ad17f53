#include "be/records.hpp"

#include <simdjson.h>

#include <algorithm>
#include <charconv>
#include <ranges>

#include "util/json_document.hpp"
#include "util/json_names.hpp"
#include "util/json_string.hpp"
#include "util/path.hpp"
#include "util/quote.hpp"

namespace be {

namespace {

using simdjson::dom::element;

// ---------------------------------------------------------------------------
// Decoding into the records.

// A decoding failure: what went wrong, and the member names leading to it,
// innermost first (each level adds its own on the way out).
struct decodeError {
  std::string problem;
  std::vector<std::string> path;
};
using step = std::expected<void, decodeError>;

std::unexpected<decodeError> problem(std::string text) { return std::unexpected(decodeError{std::move(text), {}}); }

std::unexpected<decodeError> mismatch(element v, std::string_view want) {
  return problem("cannot decode " + std::string(lb::json::kindName(v.type())) + " into " + std::string(want));
}

// JSON null leaves every scalar and record field as it was.

step decodeInt(element v, int64_t& out) {
  if (v.is_null() || v.get(out) == simdjson::SUCCESS) return {};
  if (v.is_number()) return problem("number is not an integer within the signed 64-bit range");
  return mismatch(v, "a signed 64-bit integer");
}

step decodeBool(element v, bool& out) {
  if (v.is_null() || v.get(out) == simdjson::SUCCESS) return {};
  return mismatch(v, "a boolean");
}

step decodeString(element v, std::string& out) {
  std::string_view text;
  if (v.is_null()) return {};
  if (v.get(text) != simdjson::SUCCESS) return mismatch(v, "a string");
  out = text;
  return {};
}

step decodeAddr(element v, lb::IPAddr& out) {
  std::string_view text;
  if (v.is_null()) return {};
  if (v.get(text) != simdjson::SUCCESS) return mismatch(v, "an IP address string");
  lb::Result<lb::IPAddr> addr = lb::IPAddr::parse(text);
  if (!addr) return problem(addr.error().text());
  out = std::move(*addr);
  return {};
}

step within(std::string_view name, step r) {
  if (!r) r.error().path.emplace_back(name);
  return r;
}

// Calls f(name, value) for every member of an object, in document order, so
// a repeated member is seen last by what it names.
template <class F>
step eachMember(element v, std::string_view want, F&& f) {
  simdjson::dom::object o;
  if (v.get(o) != simdjson::SUCCESS) return mismatch(v, want);
  for (const simdjson::dom::key_value_pair member : o) {
    if (step r = within(member.key, f(member.key, member.value)); !r) return r;
  }
  return {};
}

// Records decode into what they already hold, so a repeated member naming a
// record adds to it rather than replacing it.

step decodeInto(element v, healthCheckType& t) {
  if (v.is_null()) return {};
  return eachMember(v, "a health check type object", [&](std::string_view key, element val) -> step {
    if (lb::json::memberNamed(key, "Type")) return decodeString(val, t.Type);
    if (lb::json::memberNamed(key, "Port")) return decodeInt(val, t.Port);
    return {};
  });
}

step decodeInto(element v, healthCheckConfig& c) {
  if (v.is_null()) return {};
  return eachMember(v, "a health check object", [&](std::string_view key, element val) -> step {
    if (lb::json::memberNamed(key, "type")) return decodeInto(val, c.Type);
    if (lb::json::memberNamed(key, "intervalMilliseconds")) return decodeInt(val, c.IntervalMilliseconds);
    if (lb::json::memberNamed(key, "fall")) return decodeInt(val, c.Fall);
    if (lb::json::memberNamed(key, "rise")) return decodeInt(val, c.Rise);
    return {};
  });
}

step decodeInto(element v, beServer& s) {
  if (v.is_null()) return {};
  return eachMember(v, "an endpoint object", [&](std::string_view key, element val) -> step {
    if (lb::json::memberNamed(key, "port")) return decodeInt(val, s.Port);
    if (lb::json::memberNamed(key, "address")) return decodeAddr(val, s.Address);
    if (lb::json::memberNamed(key, "sendProxyHeader")) return decodeBool(val, s.SendProxyHeader);
    if (lb::json::memberNamed(key, "backupEndpoint")) return decodeBool(val, s.BackupEndpoint);
    if (lb::json::memberNamed(key, "healthChecks")) return decodeInto(val, s.HealthChecks);
    return {};
  });
}

step decodeInto(element v, lbSpec& s);

// Map members: null empties the map; each entry is decoded afresh, so a
// repeated name replaces its entry whole, and a null value is an entry
// without a record.
template <class T>
step decodeEntries(element v, std::string_view want, std::unordered_map<std::string, std::optional<T>>& out) {
  if (v.is_null()) {
    out.clear();
    return {};
  }
  return eachMember(v, want, [&](std::string_view key, element val) -> step {
    std::optional<T> entry;
    if (!val.is_null()) {
      if (step r = decodeInto(val, entry.emplace()); !r) return r;
    }
    out.insert_or_assign(std::string(key), std::move(entry));
    return {};
  });
}

step decodeInto(element v, lbSpec& s) {
  if (v.is_null()) return {};
  return eachMember(v, "a port spec object", [&](std::string_view key, element val) -> step {
    if (lb::json::memberNamed(key, "mode")) return decodeString(val, s.Mode);
    if (lb::json::memberNamed(key, "port")) return decodeInt(val, s.Port);
    if (lb::json::memberNamed(key, "endpoints")) return decodeEntries(val, "an endpoints object", s.Endpoints);
    return {};
  });
}

// null is an absent list; an array replaces the list whole.
step decodeAddresses(element v, std::optional<std::vector<lb::IPAddr>>& out) {
  if (v.is_null()) {
    out.reset();
    return {};
  }
  simdjson::dom::array elems;
  if (v.get(elems) != simdjson::SUCCESS) return mismatch(v, "an array of IP addresses");
  // Grown element by element: simdjson's array size() saturates at 2^24 - 1.
  std::vector<lb::IPAddr> list;
  for (const element e : elems) {
    if (step r = decodeAddr(e, list.emplace_back()); !r) return within(std::to_string(list.size() - 1), std::move(r));
  }
  out = std::move(list);
  return {};
}

step decodeInto(element v, lbStatus& s) {
  if (v.is_null()) return {};
  return eachMember(v, "a status object", [&](std::string_view key, element val) -> step {
    if (lb::json::memberNamed(key, "specVersion")) return decodeInt(val, s.SpecVersion);
    if (lb::json::memberNamed(key, "active")) return decodeInt(val, s.Active);
    if (lb::json::memberNamed(key, "failure")) return decodeInt(val, s.Failure);
    if (lb::json::memberNamed(key, "addresses")) return decodeAddresses(val, s.Addresses);
    return {};
  });
}

lb::Error describe(const decodeError& e) {
  std::string where;
  for (const std::string& step : std::views::reverse(e.path)) {
    if (!where.empty()) where += '.';
    where += step;
  }
  return lb::Error(where.empty() ? e.problem : where + ": " + e.problem);
}

// Parses exactly one JSON value (white space around it allowed) and hands it
// to decodeRoot.
template <class F>
lb::Result<> decodeDocument(std::string_view value, F&& decodeRoot) {
  return lb::json::withReader(value, [&](lb::json::reader& reader) -> lb::Result<> {
    const auto root = reader.document(value);
    if (!root) return lb::fail("invalid JSON: " + root.error().text());
    if (step r = decodeRoot(*root); !r) return lb::fail(describe(r.error()));
    return {};
  });
}

// ---------------------------------------------------------------------------
// Encoding.

void appendInt(std::string& out, int64_t n) {
  char buf[24];
  const auto res = std::to_chars(buf, buf + sizeof buf, n);
  out.append(buf, res.ptr);
}

}  // namespace

lb::Result<lbSpecs> decodeSpecs(std::string_view value) {
  lbSpecs specs;
  auto decoded =
      decodeDocument(value, [&](element root) { return decodeEntries(root, "a spec document object", specs); });
  if (!decoded) return lb::fail(decoded.error());
  return specs;
}

lb::Result<lbStatus> decodeStatus(std::string_view value) {
  lbStatus status;
  auto decoded = decodeDocument(value, [&](element root) { return decodeInto(root, status); });
  if (!decoded) return lb::fail(decoded.error());
  return status;
}

lb::Result<std::string> encodeStatus(const lbStatus& s) {
  std::string out = "{\"specVersion\":";
  appendInt(out, s.SpecVersion);
  out += ",\"active\":";
  appendInt(out, s.Active);
  out += ",\"failure\":";
  appendInt(out, s.Failure);
  out += ",\"addresses\":";
  if (!s.Addresses) {
    out += "null";
  } else {
    out += '[';
    for (size_t i = 0; i < s.Addresses->size(); ++i) {
      if (i > 0) out += ',';
      lb::appendJSONString(out, (*s.Addresses)[i].marshalText(), lb::JSONEscape::htmlSafe);
    }
    out += ']';
  }
  out += '}';
  return out;
}

keyElements keyElems(std::string_view key) {
  // Elements are the texts between "/"; the last must be "spec" or "status"
  // and there must be at least two before it.
  const size_t last = key.rfind('/');
  if (last == std::string_view::npos) return {};
  const std::string_view kind = key.substr(last + 1);
  if (kind != "spec" && kind != "status") return {};
  if (last == 0) return {};
  const size_t mid = key.rfind('/', last - 1);
  if (mid == std::string_view::npos) return {};
  const size_t before = mid == 0 ? std::string_view::npos : key.rfind('/', mid - 1);
  const size_t groupStart = before == std::string_view::npos ? 0 : before + 1;
  return {std::string(key.substr(groupStart, mid - groupStart)), std::string(key.substr(mid + 1, last - mid - 1))};
}

std::string statusKey(std::string_view prefix, std::string_view group, std::string_view name) {
  return lb::pathJoin({prefix, group, name, "status"});
}

}  // namespace be
