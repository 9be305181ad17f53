#include "acls/blocklist_entries.hpp"

#include <simdjson.h>

#include <algorithm>
#include <bit>
#include <cstring>
#include <expected>
#include <limits>
#include <string>

#include "util/bytes.hpp"
#include "util/json_document.hpp"
#include "util/json_names.hpp"
#include "util/quote.hpp"

namespace acls {

namespace {

using std::chrono::system_clock;
using timePoint = system_clock::time_point;

constexpr size_t npos = std::string_view::npos;

bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

bool isDigit(char c) { return c >= '0' && c <= '9'; }

size_t lineCount(std::string_view text) {
  size_t lines = 1;
  for (size_t at = text.find('\n'); at != npos; at = text.find('\n', at + 1)) ++lines;
  return lines;
}

std::string lineOf(std::string_view text, size_t pos) { return std::to_string(lineCount(text.substr(0, pos))); }

using lb::bytes::load8;

// `n` decimal digits at s[at], or -1.
int digits(std::string_view s, size_t at, size_t n) {
  if (at + n > s.size()) return -1;
  int v = 0;
  for (size_t i = at; i < at + n; ++i) {
    if (!isDigit(s[i])) return -1;
    v = v * 10 + (s[i] - '0');
  }
  return v;
}

int daysIn(int month, int year) {
  static constexpr int days[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  const bool leap = year % 4 == 0 && (year % 100 != 0 || year % 400 == 0);
  return month == 2 && leap ? 29 : days[month - 1];
}

// Days from 1970-01-01 to a date of the proleptic Gregorian calendar, by
// whole 400-year eras (146097 days each) counted from 0000-03-01, so that
// the leap day falls at the end of each year of the count. Plain arithmetic:
// the blocklist reads one stamp per record, and std::chrono's calendar types
// cost several times as much.
int64_t daysSinceEpoch(int year, int month, int day) {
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
constexpr uint64_t kHighNibbles = 0xF0F0F0F0F0F0F0F0, kThrees = 0x3030303030303030, kSixes = 0x0606060606060606;

// Whether the eight bytes of w hold a decimal digit wherever digitMask has
// 0xFF and equal `separators` elsewhere (no carry can reach a digit byte from
// a separator byte without that separator failing its match).
bool digitsAndSeparators(uint64_t w, uint64_t digitMask, uint64_t separators) {
  return (w & kHighNibbles & digitMask) == (kThrees & digitMask) &&
         ((w + kSixes) & kHighNibbles & digitMask) == (kThrees & digitMask) && (w & ~digitMask) == separators;
}

// The bytes of w that are not decimal digits, flagged in their high nibble.
// A carry out of a byte reaches only bytes above a flagged one, so the lowest
// flag is exact.
uint64_t nonDigits(uint64_t w) { return ((w & kHighNibbles) ^ kThrees) | (((w + kSixes) & kHighNibbles) ^ kThrees); }

// The value of eight decimal digits, the first in the lowest byte: pairs of
// digits, then of pairs, then of fours, each step one multiplication.
int64_t eightDigits(uint64_t w) {
  w = ((w & 0x0F0F0F0F0F0F0F0F) * 2561) >> 8;
  w = ((w & 0x00FF00FF00FF00FF) * 6553601) >> 16;
  return static_cast<int64_t>(((w & 0x0000FFFF0000FFFF) * 42949672960001) >> 32);
}

// The layout nearly every stamp has, "YYYY-MM-DDTHH:MM:SS" followed by at
// least one more byte, checked eight bytes at a time: the blocklist reads
// one stamp per record. The same fields as the general reading below; any
// other text is left to it.
std::optional<clockFields> commonClockFields(std::string_view s) {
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
std::optional<clockFields> clockFieldsOf(std::string_view s) {
  if (auto common = commonClockFields(s)) return common;
  const int year = digits(s, 0, 4), month = digits(s, 5, 2), day = digits(s, 8, 2);
  if (s.size() < 11 || year < 0 || month < 0 || day < 0 || s[4] != '-' || s[7] != '-' || s[10] != 'T') {
    return std::nullopt;
  }
  size_t i = 11;
  const size_t hourDigits = s.size() > 12 && isDigit(s[12]) ? 2 : 1;
  const int hour = digits(s, i, hourDigits);
  i += hourDigits;
  const int minute = digits(s, i + 1, 2), second = digits(s, i + 4, 2);
  if (hour < 0 || minute < 0 || second < 0 || s[i] != ':' || s[i + 3] != ':') return std::nullopt;
  return clockFields{year, month, day, hour, minute, second, i + 6};
}

// Seconds since the epoch beyond which a time is held at the clock's ends.
constexpr int64_t secondsLimit = std::numeric_limits<int64_t>::max() / 1'000'000'000 - 1;

// The time `utc` seconds and `nanos` nanoseconds after the epoch, held at the
// clock's ends.
timePoint clampedTime(int64_t utc, int64_t nanos) {
  if (utc > secondsLimit) return timePoint::max();
  if (utc < -secondsLimit) return timePoint::min();
  return timePoint{std::chrono::seconds{utc} + std::chrono::nanoseconds{nanos}};
}

// Seconds since the epoch of a valid date and time of day.
timePoint timeOf(const clockFields& f, int64_t offsetSeconds, int64_t nanos) {
  const int64_t utc = daysSinceEpoch(f.year, f.month, f.day) * 86400 + int64_t{f.hour} * 3600 + int64_t{f.minute} * 60 +
                      f.second - offsetSeconds;
  return clampedTime(utc, nanos);
}

// A date-time in the RFC 3339 layout as the platform's time parser reads it
// (which is also how it reads these stamps from JSON): four-digit year,
// two-digit month and day (the day must exist in its month), an upper-case
// "T", an hour of one or two digits (0 to 23), two-digit minutes (0 to 59)
// and seconds (0 to 59, so no leap second), an optional fraction after "." or
// ",", of which digits past nanoseconds are dropped, then an upper-case "Z"
// or an offset +hh:mm or -hh:mm of two digits each, of up to 24 hours and 60
// minutes. Times beyond the clock's range (about 1678 to 2261) are held at
// its ends, which keeps their order against any plausible now.
std::optional<timePoint> parseRFC3339(std::string_view s) {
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
std::optional<timePoint> commonStamp(const char* s, size_t& length, StampHour& last) {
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

// An entry whose address lies in the parser's buffers, or in the text read
// when `inText`; `plain` when the reader has seen that the address holds
// printable ASCII only, so no line break.
struct decoded {
  std::optional<timePoint> time;
  std::string_view addr;
  bool inText = false;
  bool plain = false;
};

// The length of a string's text from p to its closing quote when every byte
// before the quote is printable ASCII and none a backslash (so that the text
// is the string, and one line); npos when another byte comes first. Eight
// bytes at a time; the text is padded with zero bytes, which end any scan.
size_t plainStringLength(const char* p) {
  using namespace lb::bytes;
  for (size_t i = 0;; i += 8) {
    const uint64_t w = load8(p + i);
    if (const uint64_t stops = stringStops(w); stops != 0) {
      const size_t at = i + firstFlagged(stops);
      return p[at] == '"' ? at : npos;
    }
  }
}

// A record in the layout nearly every producer writes, taken straight from
// its text: {"_time":"<stamp>","src_ip":"<address>"}, or the two members the
// other way round, with no white space, the stamp in a layout commonStamp
// reads and the address plain (see plainStringLength). Such a text means the
// same to every JSON reader, and the member names are the fields' own, the
// first the name rule tries. Anything else is left to the readers of JSON.
// `p` is where the record starts in the padded text; sets `length` to the
// record's length.
bool readExact(const char* p, StampHour& lastStamp, decoded& out, size_t& length) {
  constexpr std::string_view timeFirst = R"({"_time":")", addrNext = R"(","src_ip":")";
  constexpr std::string_view addrFirst = R"({"src_ip":")", timeNext = R"(","_time":")";
  const auto at = [](const char* q, std::string_view text) { return std::memcmp(q, text.data(), text.size()) == 0; };
  decoded record;
  size_t stamp = 0, addr = 0;
  if (at(p, timeFirst)) {
    const char* q = p + timeFirst.size();
    record.time = commonStamp(q, stamp, lastStamp);
    if (!record.time || !at(q + stamp, addrNext)) return false;
    q += stamp + addrNext.size();
    addr = plainStringLength(q);
    if (addr == npos || q[addr + 1] != '}') return false;
    record.addr = std::string_view(q, addr);
    length = static_cast<size_t>(q + addr + 2 - p);
  } else if (at(p, addrFirst)) {
    const char* q = p + addrFirst.size();
    addr = plainStringLength(q);
    if (addr == npos || !at(q + addr, timeNext)) return false;
    record.addr = std::string_view(q, addr);
    q += addr + timeNext.size();
    record.time = commonStamp(q, stamp, lastStamp);
    if (!record.time || !at(q + stamp, "\"}")) return false;
    length = static_cast<size_t>(q + stamp + 2 - p);
  } else {
    return false;
  }
  record.inText = true;
  record.plain = true;
  out = record;
  return true;
}

// The text of a string token (as written, from its opening quote, with any
// white space after it) when it holds no escape, given the length of the
// string it decodes to: every escape shortens a string, and its backslash
// falls within the first `decoded` bytes, so neither shows here.
std::optional<std::string_view> unescaped(std::string_view token, size_t decoded) {
  if (token.size() < decoded + 2 || token[decoded + 1] != '"') return std::nullopt;
  const std::string_view inner = token.substr(1, decoded);
  if (inner.find('\\') != npos) return std::nullopt;
  return inner;
}

// The text between the quotes of a string token as written (from its
// opening quote, with any white space after the closing one), escapes and
// all: the platform reads a time stamp from these bytes, not from the
// decoded string, so an escape anywhere makes it no date-time.
std::string_view stringAsWritten(std::string_view token) {
  const size_t close = token.rfind('"');
  return close == 0 || close == npos ? std::string_view() : token.substr(1, close - 1);
}

// The members of an object as they stand in the text, walked once from the
// first member on, for the field that is read from its text rather than
// from its decoded value.
class MembersAsWritten {
 public:
  // text[start] is the object's opening brace.
  MembersAsWritten(std::string_view text, size_t start) : text_(text), pos_(start + 1) {}

  // The text of the value of member number `index` (from 0), as written;
  // indexes are asked for in increasing order. None where the text does not
  // scan, which cannot happen for a text that was read as JSON.
  std::optional<std::string_view> value(size_t index) {
    for (; next_ <= index; ++next_) {
      const auto key = lb::json::scanValue(text_, pos_);
      if (!key) return std::nullopt;
      size_t at = skipSpace(*key);
      if (at == text_.size() || text_[at] != ':') return std::nullopt;
      at = skipSpace(at + 1);
      const auto end = lb::json::scanValue(text_, at);
      if (!end) return std::nullopt;
      last_ = text_.substr(at, *end - at);
      pos_ = skipSpace(*end) + 1;  // past the comma
    }
    return last_;
  }

 private:
  size_t skipSpace(size_t at) const {
    while (at < text_.size() && isSpace(text_[at])) ++at;
    return at;
  }

  std::string_view text_;
  size_t pos_;
  size_t next_ = 0;
  std::string_view last_;
};

// As for every record the daemon reads, JSON null leaves a field as it was:
// a null value is an entry with neither field, and a null member changes
// nothing, so of `"_time":"...","_time":null` the time counts. `text` holds
// the value at `start`, as written.
std::expected<decoded, std::string> decodeEntry(simdjson::dom::element value, std::string_view text, size_t start) {
  decoded out;
  if (value.is_null()) return out;
  simdjson::dom::object object;
  if (value.get(object) != simdjson::SUCCESS) {
    return std::unexpected("a JSON " + std::string(lb::json::kindName(value.type())) + " is not an entry");
  }
  std::optional<MembersAsWritten> written;
  size_t index = 0;
  for (const simdjson::dom::key_value_pair member : object) {
    const size_t at = index++;
    const bool isTime = lb::json::memberNamed(member.key, "_time");
    if ((!isTime && !lb::json::memberNamed(member.key, "src_ip")) || member.value.is_null()) continue;
    std::string_view decodedText;
    if (member.value.get(decodedText) != simdjson::SUCCESS) {
      return std::unexpected("member " + lb::quote(member.key) + " holds a JSON " +
                             std::string(lb::json::kindName(member.value.type())) + ", not a string");
    }
    if (!isTime) {
      out.addr = decodedText;
      continue;
    }
    if (!written) written.emplace(text, start);
    const std::optional<std::string_view> token = written->value(at);
    const std::string_view stamp = token ? stringAsWritten(*token) : decodedText;
    out.time = parseRFC3339(stamp);
    if (!out.time) {
      return std::unexpected("member " + lb::quote(member.key) + ": " + lb::quote(stamp) +
                             " is not an RFC 3339 date-time");
    }
  }
  return out;
}

// A value of the common shape, read by simdjson On Demand: an object whose
// members are exactly "_time" and "src_ip", written without escapes in their
// names, each holding a string or null, the time a valid one. Any other
// value (other members, whose values On Demand would skip unchecked, names
// that only fold to a field, a member of the wrong type, a string simdjson
// refuses, a bad time) is left to the tolerant reader, which reads it whole
// and strictly; so is everything after it.
bool readCommon(simdjson::ondemand::document_reference doc, decoded& out) {
  simdjson::ondemand::object object;
  if (doc.get_object().get(object) != simdjson::SUCCESS) return false;
  for (auto member : object) {
    simdjson::ondemand::raw_json_string key;
    if (member.key().get(key) != simdjson::SUCCESS) return false;
    const bool isTime = key.unsafe_is_equal("_time");
    if (!isTime && !key.unsafe_is_equal("src_ip")) return false;
    simdjson::ondemand::value value;
    if (member.value().get(value) != simdjson::SUCCESS) return false;
    // An address without escapes is taken where it stands in the text,
    // which outlives the parser, and a time stamp is read as written; so the
    // token is read before the value is parsed.
    const std::string_view token = value.raw_json_token();
    if (isTime && token.starts_with('"')) {
      // The stamp is not decoded at all: On Demand skips the string, whose
      // bytes stage 1 has checked, and a stamp that reads holds no escape.
      out.time = parseRFC3339(stringAsWritten(token));
      if (!out.time) return false;
      continue;
    }
    // A string first: it is what nearly every member holds.
    std::string_view text;
    if (isTime || value.get_string().get(text) != simdjson::SUCCESS) {
      bool null = false;
      if (value.is_null().get(null) != simdjson::SUCCESS || !null) return false;
      continue;
    }
    const std::optional<std::string_view> inText = unescaped(token, text.size());
    out.addr = inText.value_or(text);
    out.inText = inText.has_value();
  }
  return true;
}

// Reads the values of one text into `out`, in up to four passes. The first
// takes the records of the exact layout that producers write (readExact)
// straight from the text. From the first other value, the second runs
// simdjson On Demand over many values at once and takes those of the common
// shape. From the first value it does not take, the third runs simdjson's
// DOM over many values and takes every object. Where that stops short of the
// end (a value simdjson cannot parse, an error that spoils a whole batch, a
// tail it leaves unread), the fourth goes on value by value with the
// tolerant reader, which tells exactly where the reading stops and why.
class reader {
 public:
  // `text` lies in out.storage, padded as simdjson needs.
  reader(std::string_view text, parsedEntries& out) : text_(text), out_(out) {
    // Room for a record in every 32 bytes, the least that a record with a
    // time takes ({"_time":"YYYY-MM-DDTHH:MM:SSZ"}): the list of a usual
    // value never grows, and the text is not read an extra time to count its
    // records. Room never written to costs no memory.
    out_.entries.reserve(text.size() / 32 + 1);
#ifdef SIMDJSON_THREADS_ENABLED
    // The blocklist has one task; a value is not worth a helper thread.
    ondemand_.threaded = false;
    dom_.threaded = false;
#endif
  }

  void read() {
    if (lb::json::fallbackOnly()) return readOneByOne(0);
    const size_t exact = readExactValues();
    if (exact == text_.size()) return;
    const size_t common = readCommonValues(exact);
    readOneByOne(common == text_.size() ? common : readObjects(common));
  }

 private:
  // Takes the records of the exact layout (see readExact) from the start,
  // with the JSON white space between them; gives where the first other
  // value starts, or the end.
  size_t readExactValues() {
    size_t pos = 0;
    for (;;) {
      while (pos < text_.size() && isSpace(text_[pos])) ++pos;
      decoded record;
      size_t length = 0;
      if (pos == text_.size() || !readExact(text_.data() + pos, lastStamp_, record, length)) return pos;
      out_.entries.push_back(entry{record.time, record.addr, true});
      pos += length;
    }
  }

  // Takes the values of the common shape from text_[from] on with simdjson
  // On Demand; gives where the values taken end.
  size_t readCommonValues(size_t from) {
    const size_t size = text_.size() - from;
    simdjson::ondemand::document_stream stream;
    // A byte-order mark where the values start is for the tolerant reader
    // to refuse, whatever simdjson's version makes of it.
    if (!lb::json::fastPathDecides(text_.substr(from)) ||
        ondemand_.iterate_many(text_.data() + from, size, batchSize(size)).get(stream) != simdjson::SUCCESS) {
      return from;
    }
    std::optional<size_t> last;
    for (auto it = stream.begin(); it != stream.end(); ++it) {
      simdjson::ondemand::document_reference doc;
      decoded record;
      size_t length = 0;
      if ((*it).get(doc) != simdjson::SUCCESS) break;
      const size_t at = from + it.current_index();
      // A record read from its text is left unread by On Demand, which
      // skips it on the way to the next.
      if (!readExact(text_.data() + at, lastStamp_, record, length) && !readCommon(doc, record)) break;
      last = at;
      keep(record, false);
    }
    return last ? endOf(*last) : from;
  }

  // Takes the objects from text_[from] on with simdjson's DOM, which checks
  // every value whole; gives where the values taken end.
  size_t readObjects(size_t from) {
    const size_t size = text_.size() - from;
    simdjson::dom::document_stream stream;
    if (!lb::json::fastPathDecides(text_.substr(from))) return from;
    if (dom_.parse_many(text_.data() + from, size, batchSize(size)).get(stream) != simdjson::SUCCESS) return from;
    std::optional<size_t> last;
    for (auto it = stream.begin(); it != stream.end(); ++it) {
      simdjson::dom::element value;
      // Anything but an object goes to the tolerant reader: simdjson may
      // split a number or literal that crosses the end of a batch.
      if ((*it).get(value) != simdjson::SUCCESS || !value.is_object()) break;
      last = from + it.current_index();
      const auto record = decodeEntry(value, text_, *last);
      if (record) {
        keep(*record, false);
      } else {
        ++out_.skipped;
        remember(*last, record.error());
      }
    }
    return last ? endOf(*last) : from;
  }

  static size_t batchSize(size_t size) {
    return std::clamp(size, simdjson::dom::MINIMAL_BATCH_SIZE, simdjson::dom::DEFAULT_BATCH_SIZE);
  }

  // The end of a value that simdjson has taken.
  size_t endOf(size_t start) const {
    const auto end = lb::json::scanValue(text_, start);
    return end ? *end : text_.size();
  }

  void readOneByOne(size_t pos) {
    for (;;) {
      while (pos < text_.size() && isSpace(text_[pos])) ++pos;
      if (pos == text_.size()) return;
      const auto value = tolerant_.value(text_, pos);
      if (!value) {
        const lb::json::syntaxError& e = value.error();
        return remember(pos, e.cutOff() ? e.message : "invalid JSON: " + e.message);
      }
      const auto record = decodeEntry(value->value, text_, pos);
      if (record) {
        keep(*record, true);
      } else {
        ++out_.skipped;
        remember(pos, record.error());
      }
      pos = value->end;
    }
  }

  void keep(const decoded& record, bool rewritten) {
    const std::string_view addr = record.addr;
    // The line-break guard: a plain address has been seen whole already.
    const bool oneLine = record.plain || !breaksLine(addr);
    if (record.inText) return out_.entries.push_back(entry{record.time, addr, oneLine});
    char* kept = nullptr;
    if (rewritten) {
      // U+FFFD for a stray byte makes a rewritten address longer than its text.
      kept = out_.spill.emplace_back(std::make_unique_for_overwrite<char[]>(addr.size() + 1)).get();
    } else {
      // An address simdjson has read is no longer than the text it came
      // from, so this block never grows and the views into it stay put.
      if (!copies_) copies_ = out_.spill.emplace_back(std::make_unique_for_overwrite<char[]>(text_.size())).get();
      kept = copies_ + stored_;
      stored_ += addr.size();
    }
    if (!addr.empty()) std::memcpy(kept, addr.data(), addr.size());
    out_.entries.push_back(entry{record.time, std::string_view(kept, addr.size()), oneLine});
  }

  void remember(size_t pos, const std::string& what) {
    if (!out_.err) out_.err = lb::Error("line " + lineOf(text_, pos) + ": " + what);
  }

  std::string_view text_;
  parsedEntries& out_;
  char* copies_ = nullptr;  // made on the first address that needs a copy
  StampHour lastStamp_;
  size_t stored_ = 0;
  simdjson::ondemand::parser ondemand_;
  simdjson::dom::parser dom_;
  lb::json::reader tolerant_;
};

}  // namespace

// HAProxy reads the file line by line: a line break in an address would add
// entries nobody listed, and a NUL would cut the line short. Eight bytes at a
// time.
bool breaksLine(std::string_view addr) {
  using namespace lb::bytes;
  size_t i = 0;
  for (; i + 8 <= addr.size(); i += 8) {
    const uint64_t w = load8(addr.data() + i);
    if ((zero(w) | equal(w, '\n') | equal(w, '\r')) != 0) return true;
  }
  for (; i < addr.size(); ++i) {
    if (addr[i] == '\n' || addr[i] == '\r' || addr[i] == '\0') return true;
  }
  return false;
}

parsedEntries entriesFromJSONLines(std::string_view value) {
  parsedEntries out;
  // simdjson reads past the end of its input; the addresses without escapes
  // stay where they are in this copy.
  out.storage = std::make_unique_for_overwrite<char[]>(value.size() + simdjson::SIMDJSON_PADDING);
  if (!value.empty()) std::memcpy(out.storage.get(), value.data(), value.size());
  std::memset(out.storage.get() + value.size(), 0, simdjson::SIMDJSON_PADDING);
  reader(std::string_view(out.storage.get(), value.size()), out).read();
  return out;
}

}  // namespace acls
