#pragma once
#include <cstdint>
#include <string_view>

#include "util/error.hpp"

namespace lb {

// Decimal conversion of a signed 64-bit integer: an optional "+" or "-", then
// one or more ASCII digits, leading zeros allowed. The text is scanned left to
// right and the first problem met is the one reported: a byte that is not a
// digit is "invalid syntax", digits that overflow the unsigned 64-bit
// accumulator are "value out of range"; a value that fits 64 unsigned bits but
// not the signed range is out of range once the scan is done. So
// "9223372036854775808x" is a syntax error and "99999999999999999999x" a range
// error. Errors read `parsing "<text, quoted>": <reason>`.
Result<int64_t> parseInt64(std::string_view s);

}  // namespace lb
