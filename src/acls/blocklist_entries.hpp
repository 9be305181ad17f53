#pragma once
// Reading the blocklist value: a sequence of JSON objects separated by white
// space, in practice one per line, each with a time stamp and an address.

#include <chrono>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

#include "util/error.hpp"

namespace acls {

// One record of the blocklist value.
struct entry {
  // "_time": when the producer recorded the address; none when the member is
  // absent or null, which makes the record count as expired.
  std::optional<std::chrono::system_clock::time_point> Time;
  // "src_ip": the address as it goes into the file; empty when absent or null.
  std::string_view SourceIP;
  // False when the address holds a CR, LF or NUL (see breaksLine), found
  // while the address was read.
  bool oneLine = true;
};

// Whether an address would not stay one line of the file (CR, LF or NUL).
bool breaksLine(std::string_view addr);

// The records read from one value, in input order, and the first error met.
// The addresses view `storage` and `spill`, so they live as long as this
// object.
struct parsedEntries {
  std::vector<entry> entries;
  std::optional<lb::Error> err;
  size_t skipped = 0;                          // values read whole but not records (the first one's reason is err)
  std::unique_ptr<char[]> storage;             // a copy of the value, read in place
  std::vector<std::unique_ptr<char[]>> spill;  // addresses decoded from escapes
};

// Reads one JSON value after another. A value that is not an entry (not an
// object or null, a member of the wrong type, a `_time` that is not an RFC
// 3339 date-time as written, before any escape is decoded) is skipped; a syntax error or a value cut off by the end
// stops the reading. Member names match exactly or else without regard to
// case, the last of a repeated member counts, and null leaves a field as it
// was.
//
// The JSON is read by util/json_document.hpp, as
// EntriesFromJSONLines.ReadsAnyValidJSONAsThePlatformReaderDoes pins:
// a byte inside a string that is not part of a UTF-8 sequence, or a lone
// surrogate escape, reads as U+FFFD; a number of any size or nesting to 10000
// levels in an ignored member costs neither its record nor the rest of the
// list.
parsedEntries entriesFromJSONLines(std::string_view value);

}  // namespace acls
