#pragma once
// The one grammar of IP address text, shared by every reader of addresses:
// the address documents, URL hosts and the proxy variables. Each reader
// words its own refusals (the texts differ by where they are shown), so the
// grammar gives a fault and where it stopped, not a text.
//
// IPv4: four dotted decimal fields 0-255 without leading zeros. IPv6: RFC
// 4291 text form, groups of one to four hex digits, at most one "::" that
// stands for at least one zero group, and optionally a dotted IPv4 address
// in place of the last two groups. The first '.', ':' or '%' tells the
// family; an IPv6 address may carry a non-empty "%zone" where zones are
// allowed.

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <string_view>

namespace lb {

enum class IPTextFault : uint8_t {
  noFamily,            // neither '.', ':' nor '%'
  zoneWithoutAddress,  // a '%' before any '.' or ':'
  emptyZone,           // "%" with nothing after it
  zoneRefused,         // a zone where the reader takes none
  v4LeadingZero,
  v4Above255,
  v4EmptyField,
  v4TooManyFields,
  v4UnexpectedByte,
  v4TooFewFields,
  v6GroupTooLong,  // more than four hex digits
  v6EmptyGroup,
  v6MisplacedV4,  // a dotted tail without "::" that does not replace the last two groups
  v6NoRoomForV4,
  v6UnexpectedByte,  // where a ':' must follow a group
  v6EndsInColon,     // a single ':' at the end
  v6SecondEllipsis,
  v6TooManyGroups,
  v6TooFewGroups,
  v6EmptyEllipsis,  // "::" standing for no group at all
};

struct IPTextError {
  IPTextFault fault;
  // Where in the text the grammar stopped, for the reasons that name a place;
  // npos for the others.
  size_t at = std::string_view::npos;
};

struct IPText {
  bool is4 = false;
  std::array<uint8_t, 16> bytes{};  // an IPv4 address uses the first four
  std::string_view zone;            // a view into the text read; empty without one
};

// Whether the reader takes "%zone" after an IPv6 address.
enum class IPZone : uint8_t { allowed, refused };

std::expected<IPText, IPTextError> readIPText(std::string_view text, IPZone zone);

}  // namespace lb
