/*
 * readIPText picks the family from the first '.', ':' or '%'. read4 parses dotted IPv4, and read6
 * parses IPv6 groups into 16 bytes, handing a dotted tail to read4 with its offset so that the
 * offsets it reports point into the whole text. A zone, where one is allowed, is split off before
 * read6 and kept as a view into the caller's text.
 */
#include "util/ip_text.hpp"

#include <algorithm>

#include "util/hex.hpp"

namespace lb {

namespace {

constexpr size_t kNowhere = std::string_view::npos;

std::unexpected<IPTextError> refuse(IPTextFault fault, size_t at = kNowhere) {
  return std::unexpected(IPTextError{fault, at});
}

// s stands at offset `base` of the text read.
std::expected<std::array<uint8_t, 4>, IPTextError> read4(std::string_view s, size_t base) {
  std::array<uint8_t, 4> out{};
  size_t field = 0;
  unsigned value = 0;
  size_t digits = 0;
  for (size_t i = 0; i < s.size(); ++i) {
    const char c = s[i];
    if (c >= '0' && c <= '9') {
      // A digit after a lone leading 0 is refused, so "01" fails while "0" alone passes.
      if (digits == 1 && value == 0) return refuse(IPTextFault::v4LeadingZero);
      value = value * 10 + static_cast<unsigned>(c - '0');
      ++digits;
      if (value > 255) return refuse(IPTextFault::v4Above255);
    } else if (c == '.') {
      // An empty field or a trailing dot: "1..2.3" stops at offset 2, and "1.2.3." stops at offset
      // 5.
      if (digits == 0 || i + 1 == s.size()) return refuse(IPTextFault::v4EmptyField, base + i);
      if (field == 3) return refuse(IPTextFault::v4TooManyFields);
      out[field++] = static_cast<uint8_t>(value);
      value = 0;
      digits = 0;
    } else {
      return refuse(IPTextFault::v4UnexpectedByte, base + i);
    }
  }
  // This also catches empty input, where no digit was seen.
  if (field < 3 || digits == 0) return refuse(IPTextFault::v4TooFewFields);
  out[3] = static_cast<uint8_t>(value);
  return out;
}

// addr is the text up to any zone; it begins the text read.
std::expected<std::array<uint8_t, 16>, IPTextError> read6(std::string_view addr) {
  std::array<uint8_t, 16> ip{};
  std::string_view s = addr;
  const auto here = [&] { return static_cast<size_t>(s.data() - addr.data()); };
  int ellipsis = -1;  // byte offset where "::" stands
  if (s.starts_with("::")) {
    ellipsis = 0;
    s.remove_prefix(2);
  }
  size_t i = 0;
  while (!s.empty() && i < 16) {
    size_t off = 0;
    unsigned acc = 0;
    for (; off < s.size() && isHexDigit(s[off]); ++off) {
      // Refused at the fifth hex digit before it is added, so acc stays within 16 bits.
      if (off == 4) return refuse(IPTextFault::v6GroupTooLong, here());
      acc = (acc << 4) | static_cast<unsigned>(hexValue(s[off]));
    }
    if (off == 0) return refuse(IPTextFault::v6EmptyGroup, here());

    if (off < s.size() && s[off] == '.') {
      // Without "::" the dotted tail must start at byte 12, after six groups; with one it may
      // start earlier, and the zero gap fills the rest.
      if (ellipsis < 0 && i != 12) return refuse(IPTextFault::v6MisplacedV4, here());
      if (i + 4 > 16) return refuse(IPTextFault::v6NoRoomForV4, here());
      const auto v4 = read4(s, here());
      if (!v4) return std::unexpected(v4.error());
      std::copy(v4->begin(), v4->end(), ip.begin() + static_cast<long>(i));
      i += 4;
      // The dotted tail must be last: s is emptied so that the loop ends and the too-many-groups
      // check passes.
      s = {};
      break;
    }

    ip[i] = static_cast<uint8_t>(acc >> 8);
    ip[i + 1] = static_cast<uint8_t>(acc);
    i += 2;
    s.remove_prefix(off);
    if (s.empty()) break;
    if (s[0] != ':') return refuse(IPTextFault::v6UnexpectedByte, here());
    if (s.size() == 1) return refuse(IPTextFault::v6EndsInColon, here());
    s.remove_prefix(1);
    if (s[0] == ':') {
      if (ellipsis >= 0) return refuse(IPTextFault::v6SecondEllipsis, here());
      // Records how many bytes were written before "::", which is where the zero gap will go.
      ellipsis = static_cast<int>(i);
      s.remove_prefix(1);
    }
  }
  if (!s.empty()) return refuse(IPTextFault::v6TooManyGroups, here());

  if (i < 16) {
    if (ellipsis < 0) return refuse(IPTextFault::v6TooFewGroups);
    // Move the groups after "::" to the end and zero the gap.
    const size_t gap = 16 - i;
    // Copies backwards so that overlapping bytes move before they are overwritten. For "1::2":
    // i=4, ellipsis=2, gap=12; bytes 2-3 move to 14-15, then bytes 2-13 are zeroed.
    for (size_t j = i; j-- > static_cast<size_t>(ellipsis);) ip[j + gap] = ip[j];
    std::fill(ip.begin() + ellipsis, ip.begin() + ellipsis + static_cast<long>(gap), 0);
  } else if (ellipsis >= 0) {
    // All sixteen bytes were written yet "::" is present, as in "1:2:3:4::5:6:7:8", so it stood
    // for no group.
    return refuse(IPTextFault::v6EmptyEllipsis);
  }
  return ip;
}

}  // namespace

std::expected<IPText, IPTextError> readIPText(std::string_view text, IPZone zone) {
  const size_t sep = text.find_first_of(".:%");
  if (sep == std::string_view::npos) return refuse(IPTextFault::noFamily);
  if (text[sep] == '%') return refuse(IPTextFault::zoneWithoutAddress);

  IPText out;
  if (text[sep] == '.') {
    const auto v4 = read4(text, 0);
    if (!v4) return std::unexpected(v4.error());
    out.is4 = true;
    std::copy(v4->begin(), v4->end(), out.bytes.begin());
    return out;
  }

  std::string_view addr = text;
  if (const size_t pct = text.find('%'); pct != std::string_view::npos) {
    if (zone == IPZone::refused) return refuse(IPTextFault::zoneRefused, pct);
    addr = text.substr(0, pct);
    // The zone stays a view into `text`, so the caller's buffer must outlive the result.
    out.zone = text.substr(pct + 1);
    if (out.zone.empty()) return refuse(IPTextFault::emptyZone);
  }
  const auto v6 = read6(addr);
  if (!v6) return std::unexpected(v6.error());
  out.bytes = *v6;
  return out;
}

}  // namespace lb
