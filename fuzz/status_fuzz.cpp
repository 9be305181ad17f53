// Status documents are read, changed and written back: whatever decodes must
// encode, and the encoding must decode to the same record and encode alike.

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "be/records.hpp"
#include "check.hpp"

namespace {

bool sameStatus(const be::lbStatus& a, const be::lbStatus& b) {
  return a.SpecVersion == b.SpecVersion && a.Active == b.Active && a.Failure == b.Failure &&
         a.Addresses == b.Addresses;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view in(reinterpret_cast<const char*>(data), size);
  const auto status = be::decodeStatus(in);
  if (!status) return 0;
  const auto encoded = be::encodeStatus(*status);
  FUZZ_CHECK(encoded);
  const auto decoded = be::decodeStatus(*encoded);
  FUZZ_CHECK(decoded);
  FUZZ_CHECK(sameStatus(*status, *decoded));
  const auto reencoded = be::encodeStatus(*decoded);
  FUZZ_CHECK(reencoded && *reencoded == *encoded);
  return 0;
}
