/*
 * Parses signed 64-bit decimal text by building the magnitude in an unsigned 64-bit value and
 * checking the signed range only after the scan, so a bad byte found later outranks a magnitude
 * that fits 64 unsigned bits but not the signed range.
 */
#include "util/decimal.hpp"

#include <limits>
#include <string>

#include "util/quote.hpp"

namespace lb {

namespace {

Error conversionError(std::string_view s, std::string_view reason) {
  return Error("parsing " + quote(s) + ": " + std::string(reason));
}

}  // namespace

Result<int64_t> parseInt64(std::string_view s) {
  std::string_view digits = s;
  bool negative = false;
  if (!digits.empty() && (digits.front() == '+' || digits.front() == '-')) {
    negative = digits.front() == '-';
    digits.remove_prefix(1);
  }
  if (digits.empty()) return fail(conversionError(s, "invalid syntax"));

  constexpr uint64_t kMax = std::numeric_limits<uint64_t>::max();
  uint64_t n = 0;
  for (const char c : digits) {
    if (c < '0' || c > '9') return fail(conversionError(s, "invalid syntax"));
    const auto d = static_cast<uint64_t>(c - '0');
    // Tests before multiplying: with d = 5, n may be at most (18446744073709551615 - 5) / 10 =
    // 1844674407370955161.
    if (n > (kMax - d) / 10) return fail(conversionError(s, "value out of range"));
    n = n * 10 + d;
  }

  constexpr uint64_t kMinMagnitude = uint64_t{1} << 63;  // of the most negative value
  // A magnitude of 2^63 is accepted only with a minus sign; `0 - n` then wraps to the bit pattern
  // of -9223372036854775808.
  if (negative ? n > kMinMagnitude : n >= kMinMagnitude) return fail(conversionError(s, "value out of range"));
  return negative ? static_cast<int64_t>(0 - n) : static_cast<int64_t>(n);
}

}  // namespace lb
