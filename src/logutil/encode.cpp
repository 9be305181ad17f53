#include "logutil/encode.hpp"

#include <charconv>

#include "util/quote.hpp"

namespace logutil {

namespace {

bool needsEscape(unsigned char b) { return b < 0x20 || b == '"' || b == '\\' || b >= 0x80; }

void appendEscapedByte(std::string& out, unsigned char b) {
  static constexpr char hex[] = "0123456789abcdef";
  switch (b) {
    case '"': out += "\\\""; return;
    case '\\': out += "\\\\"; return;
    case '\n': out += "\\n"; return;
    case '\r': out += "\\r"; return;
    case '\t': out += "\\t"; return;
    default:
      out += "\\u00";
      out += hex[b >> 4];
      out += hex[b & 0xF];
  }
}

}  // namespace

void appendEscaped(std::string& out, std::string_view s) {
  size_t i = 0;
  while (i < s.size()) {
    size_t plain = i;
    while (plain < s.size() && !needsEscape(static_cast<unsigned char>(s[plain]))) ++plain;
    out.append(s.substr(i, plain - i));
    i = plain;
    if (i == s.size()) break;
    const auto b = static_cast<unsigned char>(s[i]);
    if (b < 0x80) {
      appendEscapedByte(out, b);
      i += 1;
      continue;
    }
    const lb::Rune r = lb::decodeRune(s, i);
    if (r.valid()) {
      out.append(s.substr(i, r.size));
      i += r.size;
    } else {
      out += "\\ufffd";
      i += 1;
    }
  }
}

void appendQuoted(std::string& out, std::string_view s) {
  out += '"';
  appendEscaped(out, s);
  out += '"';
}

void appendKey(std::string& out, std::string_view key) {
  appendQuoted(out, key);
  out += ':';
}

void appendInt(std::string& out, int64_t v) {
  char buf[24];
  const auto end = std::to_chars(buf, buf + sizeof buf, v).ptr;
  out.append(buf, end);
}

void appendSeconds(std::string& out, double seconds) {
  // Fixed notation without a precision is the shortest round-trip form; a
  // double's integer part has at most 309 digits.
  char buf[400];
  const auto end = std::to_chars(buf, buf + sizeof buf, seconds, std::chars_format::fixed).ptr;
  out.append(buf, end);
}

}  // namespace logutil
