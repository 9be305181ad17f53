#include "util/json_string.hpp"

#include "util/bytes.hpp"
#include "util/quote.hpp"

namespace lb {

namespace {

bool needsEscape(unsigned char b, JSONEscape mode) {
  if (b < 0x20 || b == '"' || b == '\\' || b >= 0x80) return true;
  return mode == JSONEscape::htmlSafe && (b == '<' || b == '>' || b == '&');
}

void appendHex4(std::string& out, char32_t v) {
  static constexpr char digits[] = "0123456789abcdef";
  out += "\\u";
  for (int shift = 12; shift >= 0; shift -= 4) out += digits[(v >> shift) & 0xF];
}

void appendEscapedASCII(std::string& out, unsigned char b) {
  switch (b) {
    case '"':
      out += "\\\"";
      return;
    case '\\':
      out += "\\\\";
      return;
    case '\n':
      out += "\\n";
      return;
    case '\r':
      out += "\\r";
      return;
    case '\t':
      out += "\\t";
      return;
    default:
      appendHex4(out, b);
  }
}

// The end of the run from s[i] that needs no escape; in the minimal mode
// eight bytes at a time.
size_t plainRunEnd(std::string_view s, size_t i, JSONEscape mode) {
  using namespace bytes;
  if (mode == JSONEscape::minimal) {
    // One test covers eight bytes while a full word remains. The byte loop below finishes the tail
    // and does all the work in htmlSafe mode.
    for (; i + 8 <= s.size(); i += 8) {
      const uint64_t w = load8(s.data() + i);
      if (const uint64_t stops = stringStops(w); stops != 0) {
        return i + firstFlagged(stops);
      }
    }
  }
  while (i < s.size() && !needsEscape(static_cast<unsigned char>(s[i]), mode)) ++i;
  return i;
}

}  // namespace

void appendJSONEscaped(std::string& out, std::string_view s, JSONEscape mode) {
  size_t i = 0;
  while (i < s.size()) {
    // Copy runs that need no escape whole: most text is plain ASCII.
    const size_t plain = plainRunEnd(s, i, mode);
    out.append(s.substr(i, plain - i));
    i = plain;
    if (i == s.size()) break;
    const auto b = static_cast<unsigned char>(s[i]);
    if (b < 0x80) {
      appendEscapedASCII(out, b);
      i += 1;
      continue;
    }
    const Rune r = decodeRune(s, i);
    if (!r.valid()) {
      out += "\\ufffd";
    } else if (mode == JSONEscape::htmlSafe && (r.value == 0x2028 || r.value == 0x2029)) {
      appendHex4(out, r.value);
    } else {
      out.append(s.substr(i, r.size));
    }
    i += r.size;
  }
}

}  // namespace lb
