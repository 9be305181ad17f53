#pragma once
// An IP address as it appears in spec and status documents: no address at
// all (the empty value), an IPv4 address, or an IPv6 address with an
// optional zone.

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "util/error.hpp"

namespace lb {

class IPAddr {
 public:
  // The empty value.
  IPAddr() = default;

  // The empty text gives the empty value. Otherwise IPv4 in dotted decimal
  // (four fields 0-255, no leading zeros) or IPv6 in RFC 4291 text form
  // ("::" and a dotted IPv4 tail allowed) with an optional non-empty "%zone".
  static Result<IPAddr> parse(std::string_view text);

  bool isValid() const { return family_ != family::none; }
  bool is4() const { return family_ == family::v4; }
  bool is6() const { return family_ == family::v6; }
  const std::string& zone() const { return zone_; }

  // Dotted decimal for IPv4, "::ffff:a.b.c.d" for IPv4-mapped IPv6, RFC 5952
  // for other IPv6, then "%zone"; "invalid IP" for the empty value.
  std::string string() const;
  // As string(), but the empty value gives "".
  std::string marshalText() const;

  friend bool operator==(const IPAddr&, const IPAddr&) = default;

 private:
  enum class family : uint8_t { none, v4, v6 };
  family family_ = family::none;
  std::array<uint8_t, 16> bytes_{};  // an IPv4 address uses the first four
  std::string zone_;
};

}  // namespace lb
