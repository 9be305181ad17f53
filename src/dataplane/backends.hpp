#pragma once
// The servers of one backend: the server object of the Data Plane API.

#include <cstdint>
#include <map>
#include <optional>
#include <string>

namespace dataplane {

// A server as the system sends and reads it. Optional members without a
// value, and empty flag strings, are left out of the JSON object; `address`
// and `name` are always written.
struct Server {
  std::string backup{};  // "enabled" for a backup server
  std::string check{};   // "enabled" when health checks are on
  std::optional<int64_t> fall{};
  std::optional<int64_t> inter{};  // milliseconds
  std::optional<int64_t> rise{};
  std::string sendProxy{};  // "send-proxy"
  std::string address{};
  std::optional<int64_t> id{};
  // Free-form metadata: member name → its value as JSON text. Written when not empty.
  std::map<std::string, std::string> metadata{};
  std::string name{};
  std::optional<int64_t> port{};

  bool operator==(const Server&) const = default;
};

}  // namespace dataplane
