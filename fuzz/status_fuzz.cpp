// Status documents are read, changed and written back: whatever decodes must
// encode, and the encoding must decode to the same record and encode alike.
// The reading must not depend on whether simdjson or the tolerant reader
// took the text.

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "be/records.hpp"
#include "check.hpp"
#include "differential.hpp"

namespace {

bool sameStatus(const be::lbStatus& a, const be::lbStatus& b) {
  return a.SpecVersion == b.SpecVersion && a.Active == b.Active && a.Failure == b.Failure && a.Addresses == b.Addresses;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view in(reinterpret_cast<const char*>(data), size);
  const auto [status, tolerant] = bothWays([&] { return be::decodeStatus(in); });
  FUZZ_CHECK(status.has_value() == tolerant.has_value());
  if (!status) {
    FUZZ_CHECK(status.error().text() == tolerant.error().text());
    FUZZ_CHECK(lb::json::rereadFailures() == 0);
    return 0;
  }
  FUZZ_CHECK(sameStatus(*status, *tolerant));
  const auto encoded = be::encodeStatus(*status);
  FUZZ_CHECK(encoded);
  const auto decoded = be::decodeStatus(*encoded);
  FUZZ_CHECK(decoded);
  FUZZ_CHECK(sameStatus(*status, *decoded));
  const auto reencoded = be::encodeStatus(*decoded);
  FUZZ_CHECK(reencoded && *reencoded == *encoded);
  return 0;
}
