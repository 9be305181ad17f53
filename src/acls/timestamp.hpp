#pragma once
// Reading the time stamps of blocklist records: RFC 3339 date-times as
// EntriesFromJSONLines.TimeIsAnRFC3339DateTime and .TimeIsReadAsWritten
// (tests/acls/entries_test.cpp) pin them, and a fast path for the layout nearly
// every producer writes. Everything is inline: the blocklist reads one stamp
// per record, and its reader is measured in instructions per record.

#include <bit>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <optional>
#include <string_view>

#include "util/bytes.hpp"

namespace acls {

using timePoint = std::chrono::system_clock::time_point;

namespace detail {

using lb::bytes::load8;

inline bool isDigit(char c) { return c >= '0' && c <= '9'; }

// `n` decimal digits at s[at], or -1.
inline int digits(std::string_view s, size_t at, size_t n) {
  if (at + n > s.size()) return -1;
  int v = 0;
  for (size_t i = at; i < at + n; ++i) {
    if (!isDigit(s[i])) return -1;
    v = v * 10 + (s[i] - '0');
  }
  return v;
}

inline int daysIn(int month, int year) {
  static constexpr int days[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  const bool leap = year % 4 == 0 && (year % 100 != 0 || year % 400 == 0);
  return month == 2 && leap ? 29 : days[month - 1];
}

// Days from 1970-01-01 to a date of the proleptic Gregorian calendar, by
// whole 400-year eras (146097 days each) counted from 0000-03-01, so that
// the leap day falls at the end of each year of the count. Plain arithmetic:
// the blocklist reads one stamp per record, and std::chrono's calendar types
// cost several times as much.
inline int64_t daysSinceEpoch(int year, int month, int day) {
  const int y = year - (month <= 2 ? 1 : 0);
  const int era = (y >= 0 ? y : y - 399) / 400;
  const int yearOfEra = y - era * 400;
  const int dayOfYear = (153 * (month > 2 ? month - 3 : month + 9) + 2) / 5 + day - 1;
  const int dayOfEra = yearOfEra * 365 + yearOfEra / 4 - yearOfEra / 100 + dayOfYear;
  return int64_t{era} * 146097 + dayOfEra - 719468;
}

// The fields of a date-time up to its seconds, and where the rest begins.
struct clockFields {
  int year, month, day, hour, minute, second;
  size_t rest;
};

// A decimal digit is a byte 0x30 to 0x39: high nibble 3, and adding 6
// leaves it there.
inline constexpr uint64_t kHighNibbles = 0xF0F0F0F0F0F0F0F0, kThrees = 0x3030303030303030, kSixes = 0x0606060606060606;

// Whether the eight bytes of w hold a decimal digit wherever digitMask has
// 0xFF and equal `separators` elsewhere (no carry can reach a digit byte from
// a separator byte without that separator failing its match).
inline bool digitsAndSeparators(uint64_t w, uint64_t digitMask, uint64_t separators) {
  return (w & kHighNibbles & digitMask) == (kThrees & digitMask) &&
         ((w + kSixes) & kHighNibbles & digitMask) == (kThrees & digitMask) && (w & ~digitMask) == separators;
}

// The bytes of w that are not decimal digits, flagged in their high nibble.
// A carry out of a byte reaches only bytes above a flagged one, so the lowest
// flag is exact.
inline uint64_t nonDigits(uint64_t w) {
  return ((w & kHighNibbles) ^ kThrees) | (((w + kSixes) & kHighNibbles) ^ kThrees);
}

// The value of eight decimal digits, the first in the lowest byte: pairs of
// digits, then of pairs, then of fours, each step one multiplication.
inline int64_t eightDigits(uint64_t w) {
  w = ((w & 0x0F0F0F0F0F0F0F0F) * 2561) >> 8;
  w = ((w & 0x00FF00FF00FF00FF) * 6553601) >> 16;
  return static_cast<int64_t>(((w & 0x0000FFFF0000FFFF) * 42949672960001) >> 32);
}

// The layout nearly every stamp has, "YYYY-MM-DDTHH:MM:SS" followed by at
// least one more byte, checked eight bytes at a time: the blocklist reads
// one stamp per record. The same fields as the general reading below; any
// other text is left to it.
inline std::optional<clockFields> commonClockFields(std::string_view s) {
  if (s.size() < 20 || s[16] != ':' || !isDigit(s[17]) || !isDigit(s[18])) return std::nullopt;
  // Bytes 0 to 7, "YYYY-MM-", and 8 to 15, "DDTHH:MM", little end first.
  if (!digitsAndSeparators(load8(s.data()), 0x00FFFF00FFFFFFFF, 0x2D00002D00000000) ||
      !digitsAndSeparators(load8(s.data() + 8), 0xFFFF00FFFF00FFFF, 0x00003A0000540000)) {
    return std::nullopt;
  }
  const auto d = [&](size_t i) { return s[i] - '0'; };
  return clockFields{d(0) * 1000 + d(1) * 100 + d(2) * 10 + d(3),
                     d(5) * 10 + d(6),
                     d(8) * 10 + d(9),
                     d(11) * 10 + d(12),
                     d(14) * 10 + d(15),
                     d(17) * 10 + d(18),
                     19};
}

// The fields up to the seconds in any layout parseRFC3339 accepts, with a
// one-digit hour among them; not yet checked against their ranges.
// Any other layout: the fields of a one-digit hour, or a text that is no
// date-time. Rare, so out of line.
std::optional<clockFields> otherClockFields(std::string_view s);

inline std::optional<clockFields> clockFieldsOf(std::string_view s) {
  if (auto common = commonClockFields(s)) return common;
  return otherClockFields(s);
}

// Seconds since the epoch beyond which a time is held at the clock's ends.
inline constexpr int64_t secondsLimit = std::numeric_limits<int64_t>::max() / 1'000'000'000 - 1;

// The time `utc` seconds and `nanos` nanoseconds after the epoch, held at the
// clock's ends.
inline timePoint clampedTime(int64_t utc, int64_t nanos) {
  if (utc > secondsLimit) return timePoint::max();
  if (utc < -secondsLimit) return timePoint::min();
  return timePoint{std::chrono::seconds{utc} + std::chrono::nanoseconds{nanos}};
}

// Seconds since the epoch of a valid date and time of day.
inline timePoint timeOf(const clockFields& f, int64_t offsetSeconds, int64_t nanos) {
  const int64_t utc = daysSinceEpoch(f.year, f.month, f.day) * 86400 + int64_t{f.hour} * 3600 + int64_t{f.minute} * 60 +
                      f.second - offsetSeconds;
  return clampedTime(utc, nanos);
}

}  // namespace detail

// A date-time in the RFC 3339 layout, read from the bytes of the JSON string
// as written (EntriesFromJSONLines.TimeIsAnRFC3339DateTime): four-digit year,
// two-digit month and day (the day must exist in its month), an upper-case
// "T", an hour of one or two digits (0 to 23), two-digit minutes (0 to 59)
// and seconds (0 to 59, so no leap second), an optional fraction after "." or
// ",", of which digits past nanoseconds are dropped, then an upper-case "Z"
// or an offset +hh:mm or -hh:mm of two digits each, of up to 24 hours and 60
// minutes. Times beyond the clock's range (about 1678 to 2261) are held at
// its ends, which keeps their order against any plausible now.
inline std::optional<timePoint> parseRFC3339(std::string_view s) {
  using namespace detail;
  const std::optional<clockFields> f = clockFieldsOf(s);
  if (!f || f->month < 1 || f->month > 12 || f->day < 1 || f->hour > 23 || f->minute > 59 || f->second > 59) {
    return std::nullopt;
  }
  size_t i = f->rest;
  int64_t nanos = 0;
  if (i + 1 < s.size() && (s[i] == '.' || s[i] == ',') && isDigit(s[i + 1])) {
    const size_t first = ++i;
    if (s.size() - i >= 8 && digitsAndSeparators(load8(s.data() + i), ~uint64_t{0}, 0)) {
      nanos = eightDigits(load8(s.data() + i));
      i += 8;
    }
    for (; i < s.size() && isDigit(s[i]); ++i) {
      if (i - first < 9) nanos = nanos * 10 + (s[i] - '0');
    }
    for (size_t n = i - first; n < 9; ++n) nanos *= 10;
  }
  int64_t offset = 0;
  if (i < s.size() && s[i] == 'Z') {
    i += 1;
  } else if (i < s.size() && (s[i] == '+' || s[i] == '-')) {
    const int oh = digits(s, i + 1, 2), om = digits(s, i + 4, 2);
    if (oh < 0 || om < 0 || s[i + 3] != ':' || oh > 24 || om > 60) return std::nullopt;
    offset = (s[i] == '-' ? -1 : 1) * (int64_t{oh} * 3600 + int64_t{om} * 60);
    i += 6;
  } else {
    return std::nullopt;
  }
  if (i != s.size() || f->day > daysIn(f->month, f->year)) return std::nullopt;
  return timeOf(*f, offset, nanos);
}

// The date and hour of the last stamp commonStamp read, as written
// ("YYYY-MM-" and "DDTHH:", little end first) and in seconds since the epoch.
// The stamps of one list mostly share them, and text that has passed once
// passes again: only the minutes, seconds and fraction are left to read.
struct StampHour {
  uint64_t date = 0;
  uint64_t hour = ~uint64_t{0};  // matches no text
  int64_t seconds = 0;
};

// The stamps nearly every producer writes, "YYYY-MM-DDTHH:MM:SSZ" and the
// same with "." and one to nine digits of fraction before the "Z", read
// straight from a padded text (at least 32 bytes readable from s): the same
// value as parseRFC3339 gives them. Sets `length` to the stamp's length;
// none for any other text, which parseRFC3339 then decides on.
inline std::optional<timePoint> commonStamp(const char* s, size_t& length, StampHour& last) {
  using namespace detail;
  const uint64_t date = load8(s), clock = load8(s + 8), seconds = load8(s + 16);
  const auto digit = [](uint64_t w, int byte) { return static_cast<int>((w >> (8 * byte)) & 0x0F); };
  constexpr uint64_t hourBytes = 0x0000FFFFFFFFFFFF;
  if (date != last.date || (clock & hourBytes) != last.hour) {
    // "YYYY-MM-" and "DDTHH:"
    if (!digitsAndSeparators(date, 0x00FFFF00FFFFFFFF, 0x2D00002D00000000) ||
        !digitsAndSeparators(clock & hourBytes, 0x00FFFF00FFFF, 0x3A0000540000)) {
      return std::nullopt;
    }
    const int year = digit(date, 0) * 1000 + digit(date, 1) * 100 + digit(date, 2) * 10 + digit(date, 3);
    const int month = digit(date, 5) * 10 + digit(date, 6), day = digit(clock, 0) * 10 + digit(clock, 1);
    const int hour = digit(clock, 3) * 10 + digit(clock, 4);
    if (month < 1 || month > 12 || day < 1 || day > daysIn(month, year) || hour > 23) return std::nullopt;
    last = {date, clock & hourBytes, daysSinceEpoch(year, month, day) * 86400 + int64_t{hour} * 3600};
  }
  // "MM" and ":SS"
  if (!digitsAndSeparators(clock & ~hourBytes, ~hourBytes, 0) ||
      !digitsAndSeparators(seconds & 0xFFFFFF, 0x0000000000FFFF00, 0x3A)) {
    return std::nullopt;
  }
  const int minute = digit(clock, 6) * 10 + digit(clock, 7), second = digit(seconds, 1) * 10 + digit(seconds, 2);
  if (minute > 59 || second > 59) return std::nullopt;
  int64_t nanos = 0;
  size_t end = 19;
  if (s[19] == '.') {
    // The digits up to the first other byte, eight at a time: the others
    // read as '0', which scales the fraction to eight places.
    const uint64_t w = load8(s + 20);
    const uint64_t other = nonDigits(w);
    const int count = other == 0 ? 8 : std::countr_zero(other) / 8;
    if (count == 0) return std::nullopt;
    const uint64_t kept = count == 8 ? ~uint64_t{0} : (uint64_t{1} << (8 * count)) - 1;
    nanos = eightDigits((w & kept) | (kThrees & ~kept)) * 10;
    end = 20 + static_cast<size_t>(count);
    if (count == 8 && isDigit(s[28])) {
      nanos += s[28] - '0';
      end = 29;
    }
  }
  if (s[end] != 'Z') return std::nullopt;
  length = end + 1;
  return clampedTime(last.seconds + int64_t{minute} * 60 + second, nanos);
}

}  // namespace acls
