#pragma once
// Blocklist records as producers write them, stamped relative to now.

#include <chrono>
#include <ctime>
#include <string>

namespace testsupport {

inline std::string rfc3339(std::chrono::system_clock::time_point t) {
  const std::time_t secs = std::chrono::system_clock::to_time_t(t);
  std::tm tm{};
  gmtime_r(&secs, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &tm);
  return buf;
}

// One line of a blocklist value: a record `age` old for `addr`.
inline std::string blockRecord(const std::string& addr, std::chrono::system_clock::duration age) {
  return R"({"_time":")" + rfc3339(std::chrono::system_clock::now() - age) + R"(","src_ip":")" + addr + "\"}\n";
}

}  // namespace testsupport
