#pragma once
// The configuration version and transactions of the Data Plane API.

#include <cstdint>
#include <string>

namespace dataplane {

// A configuration transaction as the API reports it. Absent members stay zero.
struct Transaction {
  int64_t version = 0;  // "_version"
  std::string id{};
  std::string status{};  // "in_progress", "success", "outdated", "failed"

  bool operator==(const Transaction&) const = default;
};

}  // namespace dataplane
