// The blocklist value is written by other components: reading it must cope
// with any bytes, and every address handed out must be readable for as long
// as the result lives.

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "acls/blocklist_entries.hpp"
#include "check.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view in(reinterpret_cast<const char*>(data), size);
  const acls::parsedEntries parsed = acls::entriesFromJSONLines(in);
  size_t bytes = 0;
  for (const acls::entry& e : parsed.entries) {
    // Touch every byte so that AddressSanitizer sees a view past its storage.
    for (const char c : e.SourceIP) bytes += static_cast<unsigned char>(c) != 0 ? 1 : 0;
  }
  FUZZ_CHECK(bytes <= size * 3);  // U+FFFD for a byte at most triples it
  if (parsed.err) FUZZ_CHECK(!parsed.err->text().empty());
  return 0;
}
