#pragma once
// Pieces of the log records' JSON text. Keys, like string values, are escaped
// minimally (lb::appendJSONString) so records stay readable: only what JSON
// requires, plus invalid UTF-8 made visible as U+FFFD.

#include <cstdint>
#include <string>
#include <string_view>

#include "util/json_string.hpp"

namespace logutil {

// `"key":`
void appendKey(std::string& out, std::string_view key);
void appendInt(std::string& out, int64_t v);
// Seconds as a plain decimal with the fewest digits that identify the double.
void appendSeconds(std::string& out, double seconds);

}  // namespace logutil
