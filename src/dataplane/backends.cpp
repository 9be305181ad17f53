/*
 * Turns the Data Plane API's server objects into JSON and back, and builds the backend-servers
 * resource paths that the public Client calls use. Each call checks its names through nameSegment,
 * joins them under the backends path, then hands getJSON, postJSON, putJSON or deleteJSON a
 * marshalServer encoder and an unmarshalServer(s) decoder. Add and replace decode the answer into
 * a Server that is then dropped, so an answer that is not a server object fails the call.
 */
#include "dataplane/backends.hpp"

#include <charconv>
#include <string>

#include "dataplane/client.hpp"
#include "dataplane/json.hpp"
#include "util/json_string.hpp"
#include "util/path.hpp"

namespace dataplane {
namespace {

constexpr std::string_view kBackendsPath = "/v3/services/haproxy/configuration/backends";

// Writes the members in the order of the published model; optional members
// without a value and empty flags are left out, address and name never are.
// The member names are plain ASCII and written as they are.
lb::Result<std::string> marshalServer(const Server& s) {
  std::string out;
  // The 160 bytes cover the fixed member names and numbers; metadata or longer flag strings just
  // make the string grow past it.
  out.reserve(160 + s.address.size() + s.name.size());
  out += '{';
  auto member = [&](std::string_view quotedKey) {
    // Only the opening brace has been written while out's size is 1, so every member but the first
    // gets a leading comma.
    if (out.size() > 1) out += ',';
    out += quotedKey;
    out += ':';
  };
  auto text = [&](std::string_view quotedKey, const std::string& v) {
    member(quotedKey);
    lb::appendJSONString(out, v);
  };
  auto number = [&](std::string_view quotedKey, const std::optional<int64_t>& v) {
    if (!v) return;
    member(quotedKey);
    // 24 bytes hold any int64_t: the longest, -9223372036854775808, takes 20, so to_chars cannot
    // run out of room here.
    char digits[24];
    out.append(digits, std::to_chars(digits, digits + sizeof digits, *v).ptr);
  };
  if (!s.backup.empty()) text(R"("backup")", s.backup);
  if (!s.check.empty()) text(R"("check")", s.check);
  number(R"("fall")", s.fall);
  number(R"("inter")", s.inter);
  number(R"("rise")", s.rise);
  if (!s.sendProxy.empty()) text(R"("send-proxy")", s.sendProxy);
  text(R"("address")", s.address);
  number(R"("id")", s.id);
  if (!s.metadata.empty()) {
    member(R"("metadata")");
    out += '{';
    bool first = true;
    for (const auto& [key, value] : s.metadata) {
      // Each value is parsed as a whole JSON document, with a visitor that accepts anything, only
      // because the value is pasted raw into the object below. One invalid value fails the whole
      // marshal as "metadata <key>". Keys come out in the map's sorted order.
      auto valid = json::decodeDocument(value, [](json::Element) { return lb::Result<void>(); });
      if (!valid) return lb::fail(lb::Error::wrap("metadata " + key, valid.error()));
      if (!first) out += ',';
      first = false;
      lb::appendJSONString(out, key);
      out += ':';
      out += value;
    }
    out += '}';
  }
  text(R"("name")", s.name);
  number(R"("port")", s.port);
  out += '}';
  return out;
}

lb::Result<void> decodeMetadata(json::Element e, std::map<std::string, std::string>& out) {
  // A JSON null clears the map, so decoding into a Server that already has metadata drops it.
  if (e.is_null()) {
    out.clear();
    return {};
  }
  simdjson::dom::object obj;
  if (e.get_object().get(obj)) return lb::fail(json::typeError(e, "metadata", "object"));
  // Values are kept as minified JSON text. When a key appears twice, the later value wins.
  for (auto [key, value] : obj) out[std::string(key)] = simdjson::minify(value);
  return {};
}

lb::Result<void> decodeServer(json::Element e, Server& s) {
  // A null server leaves s as it was and succeeds.
  if (e.is_null()) return {};
  simdjson::dom::object obj;
  if (e.get_object().get(obj)) return lb::fail(json::typeError(e, "", "server object"));
  // Members with other names are passed over. A member repeated in the object is decoded again,
  // and its last value stands.
  for (auto [key, value] : obj) {
    lb::Result<void> ok;
    if (lb::json::memberNamed(key, "backup")) {
      ok = json::decodeString(value, "backup", s.backup);
    } else if (lb::json::memberNamed(key, "check")) {
      ok = json::decodeString(value, "check", s.check);
    } else if (lb::json::memberNamed(key, "fall")) {
      ok = json::decodeOptionalInt(value, "fall", s.fall);
    } else if (lb::json::memberNamed(key, "inter")) {
      ok = json::decodeOptionalInt(value, "inter", s.inter);
    } else if (lb::json::memberNamed(key, "rise")) {
      ok = json::decodeOptionalInt(value, "rise", s.rise);
    } else if (lb::json::memberNamed(key, "send-proxy")) {
      ok = json::decodeString(value, "send-proxy", s.sendProxy);
    } else if (lb::json::memberNamed(key, "address")) {
      ok = json::decodeString(value, "address", s.address);
    } else if (lb::json::memberNamed(key, "id")) {
      ok = json::decodeOptionalInt(value, "id", s.id);
    } else if (lb::json::memberNamed(key, "metadata")) {
      ok = decodeMetadata(value, s.metadata);
    } else if (lb::json::memberNamed(key, "name")) {
      ok = json::decodeString(value, "name", s.name);
    } else if (lb::json::memberNamed(key, "port")) {
      ok = json::decodeOptionalInt(value, "port", s.port);
    }
    if (!ok) return ok;
  }
  return {};
}

lb::Result<void> unmarshalServer(std::string_view body, Server& s) {
  return json::decodeDocument(body, [&](json::Element e) { return decodeServer(e, s); });
}

// Servers are appended to out, not put in its place. A null body adds none, and a bad item stops
// the decode with the earlier items already appended.
lb::Result<void> unmarshalServers(std::string_view body, std::vector<Server>& out) {
  return json::decodeDocument(body, [&](json::Element e) -> lb::Result<void> {
    if (e.is_null()) return {};
    simdjson::dom::array arr;
    if (e.get_array().get(arr)) return lb::fail(json::typeError(e, "", "array of server objects"));
    for (json::Element item : arr) {
      Server s;
      if (auto ok = decodeServer(item, s); !ok) return ok;
      out.push_back(std::move(s));
    }
    return {};
  });
}

// op names the failing call in nameSegment's error, e.g. "Servers", when parent cannot serve as a
// path segment.
lb::Result<std::string> serversPath(std::string_view op, std::string_view parent) {
  auto segment = nameSegment(op, "parent", parent);
  if (!segment) return lb::fail(segment.error());
  return lb::pathJoin({kBackendsPath, *segment, "servers"});
}

// Joined in one go, which cleans the path once: the same path as the
// servers' path joined with the server's segment.
lb::Result<std::string> serverPath(std::string_view op, std::string_view parent, std::string_view arg,
                                   std::string_view server) {
  auto parentSegment = nameSegment(op, "parent", parent);
  if (!parentSegment) return lb::fail(parentSegment.error());
  auto segment = nameSegment(op, arg, server);
  if (!segment) return lb::fail(segment.error());
  return lb::pathJoin({kBackendsPath, *parentSegment, "servers", *segment});
}

}  // namespace

lb::Result<std::vector<Server>> Client::Servers(const lb::Context& ctx, std::string_view parent) {
  auto path = serversPath("Servers", parent);
  if (!path) return lb::fail(path.error());
  std::vector<Server> servers;
  // No query parameters are sent: a plain GET of the list.
  auto ok = getJSON(ctx, *path, {}, [&](std::string_view body) { return unmarshalServers(body, servers); });
  if (!ok) return lb::fail(ok.error());
  return servers;
}

lb::Result<void> Client::AddServer(const lb::Context& ctx, std::string_view parent, const Server& s,
                                   const std::vector<RequestOption>& opts) {
  const RequestOpts o = newRequestOpts(opts);
  auto path = serversPath("AddServer", parent);
  if (!path) return lb::fail(path.error());
  // The server the API answers with is decoded only to check it, then discarded.
  Server answer;
  return postJSON(
      ctx, *path, o.query, [&] { return marshalServer(s); },
      [&](std::string_view body) { return unmarshalServer(body, answer); });
}

lb::Result<void> Client::ReplaceServer(const lb::Context& ctx, std::string_view parent, const Server& s,
                                       const std::vector<RequestOption>& opts) {
  const RequestOpts o = newRequestOpts(opts);
  // The resource is the server named by s.name, so a server cannot be renamed through this call.
  auto path = serverPath("ReplaceServer", parent, "name", s.name);
  if (!path) return lb::fail(path.error());
  Server answer;
  return putJSON(
      ctx, *path, o.query, [&] { return marshalServer(s); },
      [&](std::string_view body) { return unmarshalServer(body, answer); });
}

lb::Result<void> Client::DeleteServer(const lb::Context& ctx, std::string_view parent, std::string_view server,
                                      const std::vector<RequestOption>& opts) {
  const RequestOpts o = newRequestOpts(opts);
  auto path = serverPath("DeleteServer", parent, "server", server);
  if (!path) return lb::fail(path.error());
  // deleteJSON keeps no success body: it checks only the status.
  return deleteJSON(ctx, *path, o.query);
}

}  // namespace dataplane
