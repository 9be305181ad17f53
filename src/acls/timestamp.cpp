/*
 * Reads the date and clock fields of a date-time whose hour has a single digit, a layout the
 * eight-byte fast path leaves to this function.
 */
#include "acls/timestamp.hpp"

namespace acls::detail {

std::optional<clockFields> otherClockFields(std::string_view s) {
  const int year = digits(s, 0, 4), month = digits(s, 5, 2), day = digits(s, 8, 2);
  if (s.size() < 11 || year < 0 || month < 0 || day < 0 || s[4] != '-' || s[7] != '-' || s[10] != 'T') {
    return std::nullopt;
  }
  size_t i = 11;
  // With one hour digit, rest ends at 18 instead of 19.
  const size_t hourDigits = s.size() > 12 && isDigit(s[12]) ? 2 : 1;
  const int hour = digits(s, i, hourDigits);
  i += hourDigits;
  const int minute = digits(s, i + 1, 2), second = digits(s, i + 4, 2);
  // The digit reads at i+1 and i+4 check the bounds first, so s[i] and s[i+3] lie inside s.
  if (hour < 0 || minute < 0 || second < 0 || s[i] != ':' || s[i + 3] != ':') return std::nullopt;
  return clockFields{year, month, day, hour, minute, second, i + 6};
}

}  // namespace acls::detail
