// The tolerant JSON reader under every decoder, the Data Plane answers
// included: any text must read the same with simdjson first and with the
// scanner alone, value or error, and the scanner must never hand simdjson a
// rewritten text that it refuses.

#include <simdjson.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "check.hpp"
#include "differential.hpp"

namespace {

std::string readingOf(std::string_view text) {
  lb::json::reader reader;
  const auto root = reader.document(text);
  return root ? "ok " + simdjson::minify(*root) : "error " + root.error().text();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view in(reinterpret_cast<const char*>(data), size);
  const auto [usual, tolerant] = bothWays([&] { return readingOf(in); });
  FUZZ_CHECK(usual == tolerant);
  FUZZ_CHECK(lb::json::rereadFailures() == 0);
  return 0;
}
