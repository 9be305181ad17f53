#pragma once
// The Data Plane API's server object as the emulator holds it: the published
// v3 server model's validation of a body, the members HAProxy acts on, and
// the JSON the emulator lists. Apart from the router and the transactions
// (emulator.cpp) because the same checks serve the request bodies, the seed
// of the starting configuration and the tests that build servers.

#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/error.hpp"

namespace dpemu {

// A server of a backend, as last sent to the API.
struct Server {
  std::string json{};  // the object as received, compacted; listed and echoed as is
  // The members HAProxy acts on, read from the object.
  std::string name{};
  std::string address{};
  std::optional<int64_t> port{};
  bool backup = false;     // "backup": "enabled"
  bool check = false;      // "check": "enabled"
  bool sendProxy = false;  // "send-proxy": "enabled"
  std::optional<int64_t> inter{};
  std::optional<int64_t> rise{};
  std::optional<int64_t> fall{};
};

// Parses one server object as the API accepts it: an object of the published
// server model's members only, "name" and "address" present and without
// white space, the members the emulator acts on of the right JSON type, flags
// "enabled" or "disabled", a port from 1 to 65535. A refused server answers
// 422 with the validator's error body, for example
// {"code":602,"message":"address in body is required"}.
lb::Result<Server> parseServer(std::string_view json);

// A server object the API refuses: the code and message of its error body.
// Validation failures answer 422 and carry the validator's own code (602 for
// a required member, 605 for a pattern, 616 for a member the model lacks);
// the emulator's own type checks carry 422 itself.
// A body that is not JSON at all answers 400 with code 400, before any of it
// is validated.
struct Refusal {
  int code = 422;
  std::string message;
  int status = 422;  // the answer's HTTP status
};

// Reads a request body as one server object, as parseServer does, but keeps
// the refusal's status and code for the answer.
std::expected<Server, Refusal> readServer(std::string_view body);

// The JSON array of servers as the API lists them: each object as received.
std::string serversJSON(const std::vector<Server>& servers);

// Backend name → servers in the order added.
using Backends = std::map<std::string, std::vector<Server>>;

// Reads a seed: {"backends": {"<name>": [<server object>, ...], ...}}.
lb::Result<Backends> parseSeed(std::string_view json);

}  // namespace dpemu
