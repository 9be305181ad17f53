#pragma once
#include <string>
#include <string_view>

namespace lb {

// The "%q" form of a string: double quotes, `"` and `\` escaped, \a \b \f \n
// \r \t \v as such, other control bytes and invalid UTF-8 as \xNN, printable
// Unicode kept, other runes as \uNNNN or \UNNNNNNNN.
std::string quote(std::string_view s);

// Decodes one UTF-8 sequence at s[i]. Returns the rune and its length, or
// rune -1 and length 1 for a byte that does not start a valid sequence.
struct Rune {
  char32_t value;
  int size;
  bool valid() const { return size > 1 || value < 0x80; }
};
Rune decodeRune(std::string_view s, size_t i);

}  // namespace lb
