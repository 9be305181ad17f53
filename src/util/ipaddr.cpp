/*
 * Converts address text to an IPAddr and back. parse() leaves the grammar to readIPText and keeps
 * the family, sixteen bytes and zone it gives; a failure becomes an error message through
 * reason(). marshalText() writes IPv4 as dotted decimal, IPv4-mapped IPv6 as "::ffff:" with a
 * dotted tail, and other IPv6 through append6, then any zone. string() wraps marshalText for
 * display. The helpers all append to one output string.
 */
#include "util/ipaddr.hpp"

#include <charconv>

#include "util/ip_text.hpp"
#include "util/quote.hpp"

namespace lb {

namespace {

// Why a text is not an address, in the words of the address documents;
// parse() puts the text in front of it.
const char* reason(IPTextFault fault) {
  // Each fault has its own words; the return after the switch covers any value of the enum type
  // that no case names.
  switch (fault) {
    case IPTextFault::noFamily:
      return "neither an IPv4 nor an IPv6 address";
    case IPTextFault::zoneWithoutAddress:
      return "zone without an IPv6 address";
    case IPTextFault::emptyZone:
      return "empty zone";
    case IPTextFault::zoneRefused:
      return "zone not allowed";
    case IPTextFault::v4LeadingZero:
      return "IPv4 field has a leading zero";
    case IPTextFault::v4Above255:
      return "IPv4 field has a value above 255";
    case IPTextFault::v4EmptyField:
      return "IPv4 field must have at least one digit";
    case IPTextFault::v4TooManyFields:
      return "IPv4 address has more than four fields";
    case IPTextFault::v4UnexpectedByte:
      return "unexpected character in IPv4 address";
    case IPTextFault::v4TooFewFields:
      return "IPv4 address has fewer than four fields";
    case IPTextFault::v6GroupTooLong:
      return "IPv6 group has more than four hex digits";
    case IPTextFault::v6EmptyGroup:
      return "IPv6 group must have at least one hex digit";
    case IPTextFault::v6MisplacedV4:
      return "embedded IPv4 address must replace the last two groups";
    case IPTextFault::v6NoRoomForV4:
      return "no room for an embedded IPv4 address";
    case IPTextFault::v6UnexpectedByte:
      return "unexpected character in IPv6 address";
    case IPTextFault::v6EndsInColon:
      return "IPv6 address ends in a single colon";
    case IPTextFault::v6SecondEllipsis:
      return "IPv6 address has more than one \"::\"";
    case IPTextFault::v6TooManyGroups:
      return "IPv6 address has too many groups";
    case IPTextFault::v6TooFewGroups:
      return "IPv6 address has too few groups";
    case IPTextFault::v6EmptyEllipsis:
      return "\"::\" must stand for at least one zero group";
  }
  return "not an IP address";
}

void appendDecimal(std::string& out, unsigned v) {
  // Only byte values come here, so there are at most three digits.
  char buf[8];
  const auto res = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, res.ptr);
}

void appendHex(std::string& out, unsigned v) {
  // Groups are at most 0xffff, so there are at most four hex digits, in lower case as to_chars
  // writes them.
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

// IPv4-mapped means ten zero bytes, then 0xff 0xff, then the IPv4 address in bytes 12 to 15.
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
  // Each group is two bytes, high byte first: 0x20 0x01 gives 0x2001.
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
    // A run needs at least two groups and must be strictly longer than the best so far, so the
    // first of equal runs wins. For 2001:db8:0:0:1:0:0:1 the run at group 2 is kept, giving
    // 2001:db8::1:0:0:1.
    if (end - g >= 2 && end - g > runLen) {
      runStart = g;
      runLen = end - g;
    }
    g = end;
  }

  for (int g = 0; g < 8; ++g) {
    if (g == runStart) {
      out += "::";
      // Skips the rest of the run, and the loop's ++g lands just past it; eight zero groups give
      // only "::".
      g += runLen - 1;
      continue;
    }
    // No colon before the first group or straight after "::". With no run, runStart + runLen is -1
    // and matches no group.
    if (g > 0 && g != runStart + runLen) out += ':';
    appendHex(out, groups[g]);
  }
}

}  // namespace

Result<IPAddr> IPAddr::parse(std::string_view text) {
  IPAddr a;
  // An empty text succeeds with the empty value; it is not an error.
  if (text.empty()) return a;
  const auto read = readIPText(text, IPZone::allowed);
  if (!read) return fail("invalid IP address " + quote(text) + ": " + reason(read.error().fault));
  a.family_ = read->is4 ? family::v4 : family::v6;
  a.bytes_ = read->bytes;
  a.zone_ = read->zone;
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
      // Only IPv6 carries a zone, and the mapped form keeps it as well.
      if (!zone_.empty()) out += '%' + zone_;
      return out;
  }
  return out;
}

std::string IPAddr::string() const { return isValid() ? marshalText() : "invalid IP"; }

}  // namespace lb
