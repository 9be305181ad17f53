#pragma once
// Differential fuzzing of the readers that have a fast path and a fallback:
// every input is read once as the daemon reads it (simdjson first) and once
// by the tolerant reader alone, and the two readings must agree, records and
// first error alike.

#include "util/json_document.hpp"

// Calls read() with the usual path and with the fallback alone.
template <class F>
auto bothWays(F&& read) {
  lb::json::setFallbackOnly(false);
  auto usual = read();
  lb::json::setFallbackOnly(true);
  auto tolerant = read();
  lb::json::setFallbackOnly(false);
  return std::pair(std::move(usual), std::move(tolerant));
}
