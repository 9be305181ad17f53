#include "logutil/encode.hpp"

#include <charconv>

#include "util/json_string.hpp"

namespace logutil {

void appendKey(std::string& out, std::string_view key) {
  lb::appendJSONString(out, key);
  out += ':';
}

void appendInt(std::string& out, int64_t v) {
  char buf[24];
  const auto end = std::to_chars(buf, buf + sizeof buf, v).ptr;
  out.append(buf, end);
}

void appendSeconds(std::string& out, double seconds) {
  // Fixed notation without a precision is the shortest round-trip form; a
  // double's integer part has at most 309 digits.
  char buf[400];
  const auto end = std::to_chars(buf, buf + sizeof buf, seconds, std::chars_format::fixed).ptr;
  out.append(buf, end);
}

}  // namespace logutil
