// The blocklist value is written by other components: reading it must cope
// with any bytes, and every address handed out must be readable for as long
// as the result lives. The records and the first error must not depend on
// whether simdjson or the tolerant reader took a value.

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "acls/blocklist_entries.hpp"
#include "check.hpp"
#include "differential.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view in(reinterpret_cast<const char*>(data), size);
  const auto [parsed, tolerant] = bothWays([&] { return acls::entriesFromJSONLines(in); });
  FUZZ_CHECK(parsed.entries.size() == tolerant.entries.size());
  for (size_t i = 0; i < parsed.entries.size(); ++i) {
    FUZZ_CHECK(parsed.entries[i].Time == tolerant.entries[i].Time);
    FUZZ_CHECK(parsed.entries[i].SourceIP == tolerant.entries[i].SourceIP);
    // The line-break guard is found while reading, whichever way.
    FUZZ_CHECK(parsed.entries[i].oneLine == !acls::breaksLine(parsed.entries[i].SourceIP));
    FUZZ_CHECK(tolerant.entries[i].oneLine == !acls::breaksLine(tolerant.entries[i].SourceIP));
  }
  FUZZ_CHECK(parsed.err.has_value() == tolerant.err.has_value());
  if (parsed.err) {
    FUZZ_CHECK(parsed.err->text() == tolerant.err->text());
    FUZZ_CHECK(lb::json::rereadFailures() == 0);
  }
  size_t bytes = 0;
  for (const acls::entry& e : parsed.entries) {
    // Touch every byte so that AddressSanitizer sees a view past its storage.
    for (const char c : e.SourceIP) bytes += static_cast<unsigned char>(c) != 0 ? 1 : 0;
  }
  FUZZ_CHECK(bytes <= size * 3);  // U+FFFD for a byte at most triples it
  if (parsed.err) FUZZ_CHECK(!parsed.err->text().empty());
  return 0;
}
