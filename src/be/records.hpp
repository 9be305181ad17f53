#pragma once
// The documents stored in etcd: spec documents (what HAProxy's backends should
// hold, one per load balancer) and status documents (the outcome of applying
// them), their JSON forms, and the key layout that names them.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "util/error.hpp"
#include "util/ipaddr.hpp"

namespace be {

struct healthCheckType {
  std::string Type;  // exactly "tcp" turns health checks on
  int64_t Port = 0;
};

struct healthCheckConfig {
  healthCheckType Type;
  int64_t IntervalMilliseconds = 0;  // 0: not given
  int64_t Fall = 0;                  // 0: not given
  int64_t Rise = 0;                  // 0: not given
};

struct beServer {
  int64_t Port = 0;
  lb::IPAddr Address;
  bool SendProxyHeader = false;
  bool BackupEndpoint = false;
  healthCheckConfig HealthChecks;
};

struct lbSpec {
  std::string Mode;
  int64_t Port = 0;
  // Server name to server; nullopt for a member whose value was JSON null.
  std::unordered_map<std::string, std::optional<beServer>> Endpoints;
};

// Port number (decimal text) to the spec of that port; nullopt for a member
// whose value was JSON null.
using lbSpecs = std::unordered_map<std::string, std::optional<lbSpec>>;

struct lbStatus {
  int64_t SpecVersion = 0;
  int64_t Active = 0;
  int64_t Failure = 0;
  // nullopt when the member was absent or null; an empty array stays empty.
  std::optional<std::vector<lb::IPAddr>> Addresses;
};

// Decoding is strict about types and lenient about names: member names match
// exactly or without regard to case, unknown members are skipped, and a
// document that breaks a rule is rejected whole.
lb::Result<lbSpecs> decodeSpecs(std::string_view value);
lb::Result<lbStatus> decodeStatus(std::string_view value);

// {"specVersion":N,"active":N,"failure":N,"addresses":null|[...]}, no white space.
lb::Result<std::string> encodeStatus(const lbStatus& s);

struct keyElements {
  std::string group;
  std::string name;
};

// Group and name of a key ending in "/<group>/<name>/spec" or ".../status";
// both empty for a key of any other shape. The prefix is not looked at.
keyElements keyElems(std::string_view key);

// prefix/group/name/status, path-joined (an empty group or name drops out).
std::string statusKey(std::string_view prefix, std::string_view group, std::string_view name);

}  // namespace be
