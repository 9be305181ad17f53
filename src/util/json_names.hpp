#pragma once
// How a JSON member name picks the field of a record, for every decoder.

#include <string_view>

namespace lb::json {

// Whether a member `key` (UTF-8, escapes already decoded) names the field
// whose JSON name is `field` (ASCII): exactly, or else under Unicode simple
// case folding. For ASCII names that means the ASCII letters in either case
// plus the only two other characters that fold onto ASCII letters, U+212A
// KELVIN SIGN (k) and U+017F LATIN SMALL LETTER LONG S (s).
//
// Decoders try a key against each field in turn. No two fields of a record
// fold alike, so that gives the same field as trying every exact name before
// any folded one; and since every member is looked at in document order, the
// last of a repeated member wins.
bool memberNamed(std::string_view key, std::string_view field);

}  // namespace lb::json
