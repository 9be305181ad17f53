// Spec documents come from any producer that can write to etcd: decoding
// must reject or accept every byte string without crashing.

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "be/records.hpp"
#include "check.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view in(reinterpret_cast<const char*>(data), size);
  const auto specs = be::decodeSpecs(in);
  if (!specs) {
    FUZZ_CHECK(!specs.error().text().empty());
    return 0;
  }
  // Decoding depends on the document alone.
  const auto again = be::decodeSpecs(in);
  FUZZ_CHECK(again && again->size() == specs->size());
  return 0;
}
