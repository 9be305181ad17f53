#include "util/quote.hpp"

#include <algorithm>
#include <cstdio>
#include <iterator>

namespace lb {

Rune decodeRune(std::string_view s, size_t i) {
  const auto byte = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
  const unsigned char b0 = byte(i);
  const Rune bad{0xFFFD, 1};
  if (b0 < 0x80) return {b0, 1};
  int need;
  char32_t r;
  char32_t min;
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    need = 1, r = b0 & 0x1F, min = 0x80;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    need = 2, r = b0 & 0x0F, min = 0x800;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    need = 3, r = b0 & 0x07, min = 0x10000;
  } else {
    return bad;
  }
  if (i + need >= s.size()) return bad;
  for (int k = 1; k <= need; ++k) {
    const unsigned char c = byte(i + k);
    if ((c & 0xC0) != 0x80) return bad;
    r = (r << 6) | (c & 0x3F);
  }
  if (r < min || r > 0x10FFFF || (r >= 0xD800 && r <= 0xDFFF)) return bad;
  return {r, need + 1};
}

namespace {

struct RuneRange {
  char32_t first;
  char32_t last;
};

// Printable means the Unicode general categories L, M, N, P and S plus the
// ASCII space, as Unicode 15.0.0 assigns them whatever the host's Unicode
// data: unassigned code points (those that later versions added among them),
// separators, controls, format characters, surrogates and private use are all
// escaped. The table is generated from the Unicode Character Database by
// tools/gen-printable/regenerate.
constexpr RuneRange kPrintable[] = {
#include "util/printable_table.inc"
};

bool isPrint(char32_t r) {
  if (r < 0x80) return r >= 0x20 && r < 0x7F;
  const auto* it = std::upper_bound(std::begin(kPrintable), std::end(kPrintable), r,
                                    [](char32_t v, const RuneRange& range) { return v < range.first; });
  return it != std::begin(kPrintable) && r <= std::prev(it)->last;
}

void appendHex(std::string& out, const char* fmt, unsigned v) {
  char buf[16];
  std::snprintf(buf, sizeof buf, fmt, v);
  out += buf;
}

}  // namespace

std::string quote(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 2);
  out += '"';
  for (size_t i = 0; i < s.size();) {
    const Rune r = decodeRune(s, i);
    if (!r.valid()) {
      appendHex(out, "\\x%02x", static_cast<unsigned char>(s[i]));
      i += 1;
      continue;
    }
    const std::string_view raw = s.substr(i, r.size);
    i += r.size;
    switch (r.value) {
      case '"':
        out += "\\\"";
        continue;
      case '\\':
        out += "\\\\";
        continue;
      case '\a':
        out += "\\a";
        continue;
      case '\b':
        out += "\\b";
        continue;
      case '\f':
        out += "\\f";
        continue;
      case '\n':
        out += "\\n";
        continue;
      case '\r':
        out += "\\r";
        continue;
      case '\t':
        out += "\\t";
        continue;
      case '\v':
        out += "\\v";
        continue;
      default:
        break;
    }
    if (isPrint(r.value)) {
      out += raw;
    } else if (r.value < 0x80) {
      appendHex(out, "\\x%02x", r.value);
    } else if (r.value <= 0xFFFF) {
      appendHex(out, "\\u%04x", r.value);
    } else {
      appendHex(out, "\\U%08x", r.value);
    }
  }
  out += '"';
  return out;
}

}  // namespace lb
