/*
 * Matches a member name against an ASCII field name, one letter at a time, and lets two non-ASCII
 * characters stand for s and k.
 */
#include "util/json_names.hpp"

namespace lb::json {

bool memberNamedPastFirstLetter(std::string_view key, std::string_view field) {
  // Folding onto ASCII letters never makes a name shorter.
  if (key.size() < field.size()) return false;
  size_t i = 0;
  for (const char want : field) {
    const char lower = asciiLower(want);
    if (i < key.size() && static_cast<unsigned char>(key[i]) < 0x80) {
      if (asciiLower(key[i]) != lower) return false;
      i += 1;
    } else if (lower == 's' && key.substr(i, 2) == "\u017F") {
      i += 2;
    } else if (lower == 'k' && key.substr(i, 3) == "\u212A") {
      i += 3;
    } else {
      return false;
    }
  }
  // Every key byte must be used, so key "names" fails against field "name".
  return i == key.size();
}

}  // namespace lb::json
