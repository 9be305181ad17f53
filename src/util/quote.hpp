#pragma once
#include <string>
#include <string_view>

namespace lb {

// The "%q" form of a string: double quotes, `"` and `\` escaped, \a \b \f \n
// \r \t \v as such, other bytes below 0x20, 0x7F and invalid UTF-8 as \xNN,
// printable runes (general categories L, M, N, P, S and the ASCII space) kept,
// every other rune as \uNNNN or \UNNNNNNNN.
std::string quote(std::string_view s);

// Decodes one UTF-8 sequence at s[i]. Returns the rune and its length, or
// U+FFFD and length 1 for a byte that does not start a valid sequence (an
// overlong form, a surrogate, a value above U+10FFFF, a stray or missing
// continuation byte); valid() tells that apart from a U+FFFD that was encoded.
struct Rune {
  char32_t value;
  int size;
  bool valid() const { return size > 1 || value < 0x80; }
};
Rune decodeRune(std::string_view s, size_t i);

}  // namespace lb
