#include "util/ipaddr.hpp"

#include <algorithm>
#include <charconv>

#include "util/quote.hpp"

namespace lb {

namespace {

// Why a text is not an address; parse() puts the text in front of it.
using Reason = const char*;

std::expected<std::array<uint8_t, 4>, Reason> parse4(std::string_view s) {
  std::array<uint8_t, 4> out{};
  size_t field = 0;
  unsigned value = 0;
  size_t digits = 0;
  for (size_t i = 0; i < s.size(); ++i) {
    const char c = s[i];
    if (c >= '0' && c <= '9') {
      if (digits == 1 && value == 0) return std::unexpected("IPv4 field has a leading zero");
      value = value * 10 + static_cast<unsigned>(c - '0');
      ++digits;
      if (value > 255) return std::unexpected("IPv4 field has a value above 255");
    } else if (c == '.') {
      if (digits == 0 || i + 1 == s.size()) return std::unexpected("IPv4 field must have at least one digit");
      if (field == 3) return std::unexpected("IPv4 address has more than four fields");
      out[field++] = static_cast<uint8_t>(value);
      value = 0;
      digits = 0;
    } else {
      return std::unexpected("unexpected character in IPv4 address");
    }
  }
  if (field < 3 || digits == 0) return std::unexpected("IPv4 address has fewer than four fields");
  out[3] = static_cast<uint8_t>(value);
  return out;
}

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// RFC 4291 section 2.2: groups of one to four hex digits, at most one "::"
// standing for one or more zero groups, and optionally a dotted IPv4 address
// in place of the last two groups. No zone here.
std::expected<std::array<uint8_t, 16>, Reason> parse6(std::string_view s) {
  std::array<uint8_t, 16> ip{};
  int ellipsis = -1;  // byte offset where "::" stands
  if (s.starts_with("::")) {
    ellipsis = 0;
    s.remove_prefix(2);
  }
  size_t i = 0;
  while (!s.empty() && i < 16) {
    size_t off = 0;
    unsigned acc = 0;
    for (; off < s.size() && hexValue(s[off]) >= 0; ++off) {
      if (off == 4) return std::unexpected("IPv6 group has more than four hex digits");
      acc = (acc << 4) | static_cast<unsigned>(hexValue(s[off]));
    }
    if (off == 0) return std::unexpected("IPv6 group must have at least one hex digit");

    if (off < s.size() && s[off] == '.') {
      if (ellipsis < 0 && i != 12) return std::unexpected("embedded IPv4 address must replace the last two groups");
      if (i + 4 > 16) return std::unexpected("no room for an embedded IPv4 address");
      const auto v4 = parse4(s);
      if (!v4) return std::unexpected(v4.error());
      std::copy(v4->begin(), v4->end(), ip.begin() + static_cast<long>(i));
      i += 4;
      s = {};
      break;
    }

    ip[i] = static_cast<uint8_t>(acc >> 8);
    ip[i + 1] = static_cast<uint8_t>(acc);
    i += 2;
    s.remove_prefix(off);
    if (s.empty()) break;
    if (s[0] != ':') return std::unexpected("unexpected character in IPv6 address");
    if (s.size() == 1) return std::unexpected("IPv6 address ends in a single colon");
    s.remove_prefix(1);
    if (s[0] == ':') {
      if (ellipsis >= 0) return std::unexpected("IPv6 address has more than one \"::\"");
      ellipsis = static_cast<int>(i);
      s.remove_prefix(1);
    }
  }
  if (!s.empty()) return std::unexpected("IPv6 address has too many groups");

  if (i < 16) {
    if (ellipsis < 0) return std::unexpected("IPv6 address has too few groups");
    // Move the groups after "::" to the end and zero the gap.
    const size_t gap = 16 - i;
    for (size_t j = i; j-- > static_cast<size_t>(ellipsis);) ip[j + gap] = ip[j];
    std::fill(ip.begin() + ellipsis, ip.begin() + ellipsis + static_cast<long>(gap), 0);
  } else if (ellipsis >= 0) {
    return std::unexpected("\"::\" must stand for at least one zero group");
  }
  return ip;
}

void appendDecimal(std::string& out, unsigned v) {
  char buf[8];
  const auto res = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, res.ptr);
}

void appendHex(std::string& out, unsigned v) {
  char buf[8];
  const auto res = std::to_chars(buf, buf + sizeof buf, v, 16);
  out.append(buf, res.ptr);
}

void appendDotted(std::string& out, const uint8_t* b) {
  for (int k = 0; k < 4; ++k) {
    if (k > 0) out += '.';
    appendDecimal(out, b[k]);
  }
}

bool isMapped4(const std::array<uint8_t, 16>& b) {
  for (int k = 0; k < 10; ++k) {
    if (b[k] != 0) return false;
  }
  return b[10] == 0xff && b[11] == 0xff;
}

// RFC 5952 section 4: lower-case hex without leading zeros, the first of the
// longest runs of two or more zero groups as "::". Written by hand because
// inet_ntop gives IPv4-compatible addresses such as ::102:304 a dotted tail.
void append6(std::string& out, const std::array<uint8_t, 16>& b) {
  unsigned groups[8];
  for (size_t g = 0; g < 8; ++g) groups[g] = static_cast<unsigned>(b[2 * g] << 8 | b[2 * g + 1]);

  int runStart = -1;
  int runLen = 0;
  for (int g = 0; g < 8;) {
    if (groups[g] != 0) {
      ++g;
      continue;
    }
    int end = g;
    while (end < 8 && groups[end] == 0) ++end;
    if (end - g >= 2 && end - g > runLen) {
      runStart = g;
      runLen = end - g;
    }
    g = end;
  }

  for (int g = 0; g < 8; ++g) {
    if (g == runStart) {
      out += "::";
      g += runLen - 1;
      continue;
    }
    if (g > 0 && g != runStart + runLen) out += ':';
    appendHex(out, groups[g]);
  }
}

}  // namespace

Result<IPAddr> IPAddr::parse(std::string_view text) {
  IPAddr a;
  if (text.empty()) return a;
  const auto bad = [&](Reason why) { return fail("invalid IP address " + quote(text) + ": " + why); };

  // The first '.' or ':' tells the family; a '%' before either is a zone
  // without an IPv6 address in front of it.
  const size_t sep = text.find_first_of(".:%");
  if (sep == std::string_view::npos) return bad("neither an IPv4 nor an IPv6 address");
  if (text[sep] == '%') return bad("zone without an IPv6 address");

  if (text[sep] == '.') {
    const auto v4 = parse4(text);
    if (!v4) return bad(v4.error());
    a.family_ = family::v4;
    std::copy(v4->begin(), v4->end(), a.bytes_.begin());
    return a;
  }

  std::string_view addr = text;
  const size_t pct = text.find('%');
  if (pct != std::string_view::npos) {
    addr = text.substr(0, pct);
    a.zone_ = text.substr(pct + 1);
    if (a.zone_.empty()) return bad("empty zone");
  }
  const auto v6 = parse6(addr);
  if (!v6) return bad(v6.error());
  a.family_ = family::v6;
  a.bytes_ = *v6;
  return a;
}

std::string IPAddr::marshalText() const {
  std::string out;
  switch (family_) {
    case family::none:
      return out;
    case family::v4:
      appendDotted(out, bytes_.data());
      return out;
    case family::v6:
      if (isMapped4(bytes_)) {
        out = "::ffff:";
        appendDotted(out, bytes_.data() + 12);
      } else {
        append6(out, bytes_);
      }
      if (!zone_.empty()) out += '%' + zone_;
      return out;
  }
  return out;
}

std::string IPAddr::string() const { return isValid() ? marshalText() : "invalid IP"; }

}  // namespace lb
