#pragma once
// How a JSON member name picks the field of a record, for every decoder.

#include <string_view>

namespace lb::json {

constexpr char asciiLower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + ('a' - 'A')) : c; }

// memberNamed past the first letter; decoders call memberNamed.
bool memberNamedPastFirstLetter(std::string_view key, std::string_view field);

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
//
// Most keys tried against a field name another one, which their first
// letter shows (an ASCII letter folds only to itself in either case): that
// test is made where the decoder calls, the rest of the rule out of line.
inline bool memberNamed(std::string_view key, std::string_view field) {
  if (key.empty() || field.empty()) return key.empty() && field.empty();
  const char first = key.front();
  if (static_cast<unsigned char>(first) < 0x80 && asciiLower(first) != asciiLower(field.front())) {
    return false;
  }
  if (key.size() == field.size() && key == field) return true;
  return memberNamedPastFirstLetter(key, field);
}

}  // namespace lb::json
