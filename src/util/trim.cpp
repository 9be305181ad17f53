/*
 * Strips white-space runes from the front by decoding forward. At the back it steps over at most
 * three continuation bytes to find where the last rune starts, then decodes it.
 */
#include "util/trim.hpp"

#include "util/quote.hpp"

namespace lb {

namespace {

bool isSpaceRune(char32_t r) {
  switch (r) {
    case '\t':
    case '\n':
    case '\v':
    case '\f':
    case '\r':
    case ' ':
    case 0x85:
    case 0xA0:
    case 0x1680:
    case 0x2028:
    case 0x2029:
    case 0x202F:
    case 0x205F:
    case 0x3000:
      return true;
    default:
      return r >= 0x2000 && r <= 0x200A;
  }
}

}  // namespace

std::string_view trimSpace(std::string_view s) {
  while (!s.empty()) {
    Rune r = decodeRune(s, 0);
    if (!r.valid() || !isSpaceRune(r.value)) break;
    s.remove_prefix(r.size);
  }
  while (!s.empty()) {
    size_t start = s.size() - 1;
    while (start > 0 && s.size() - start < 4 && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80) --start;
    Rune r = decodeRune(s, start);
    // An invalid rune stops the trimming. So does a valid one that does not end exactly at the
    // text's end, such as a rune followed by stray continuation bytes.
    if (!r.valid() || start + r.size != s.size() || !isSpaceRune(r.value)) break;
    s.remove_suffix(r.size);
  }
  return s;
}

}  // namespace lb
