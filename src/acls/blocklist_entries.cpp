#include "acls/blocklist_entries.hpp"

#include <simdjson.h>

#include <algorithm>
#include <cstring>
#include <expected>
#include <limits>
#include <string>

#include "util/quote.hpp"

namespace acls {

namespace {

using std::chrono::system_clock;
using timePoint = system_clock::time_point;

constexpr size_t npos = std::string_view::npos;

bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

bool isDigit(char c) { return c >= '0' && c <= '9'; }

// The text simdjson reads: a copy with the padding it needs behind the end,
// and with U+FFFD for every byte that is not part of a valid UTF-8 sequence.
// Outside strings a replaced byte is still a syntax error.
simdjson::padded_string jsonText(std::string_view value) {
  if (simdjson::validate_utf8(value)) return simdjson::padded_string(value);
  std::string repaired;
  repaired.reserve(value.size() + 16);
  for (size_t i = 0; i < value.size();) {
    const lb::Rune r = lb::decodeRune(value, i);
    if (r.valid()) {
      repaired.append(value, i, static_cast<size_t>(r.size));
      i += static_cast<size_t>(r.size);
    } else {
      repaired += "\xEF\xBF\xBD";
      i += 1;
    }
  }
  return simdjson::padded_string(repaired);
}

// The closing quote of the string opened at text[open], or npos.
size_t stringEnd(std::string_view text, size_t open) {
  for (size_t from = open + 1;;) {
    const size_t quote = text.find('"', from);
    if (quote == npos) return npos;
    size_t backslashes = 0;
    while (text[quote - 1 - backslashes] == '\\') ++backslashes;
    if (backslashes % 2 == 0) return quote;
    from = quote + 1;
  }
}

// The end of the JSON value that starts at text[pos], found by its brackets
// and strings alone (the parser judges the rest), or npos when the text ends
// inside it. A literal or number runs to the next white space or punctuation.
size_t valueEnd(std::string_view text, size_t pos) {
  const char first = text[pos];
  if (first != '{' && first != '[' && first != '"') {
    size_t end = pos + 1;
    while (end < text.size() && !isSpace(text[end]) && std::string_view("{}[]\",:").find(text[end]) == npos) ++end;
    return end;
  }
  size_t depth = 0;
  for (size_t i = pos; i < text.size(); ++i) {
    switch (text[i]) {
      case '"':
        i = stringEnd(text, i);
        if (i == npos) return npos;
        if (depth == 0) return i + 1;
        break;
      case '{':
      case '[':
        ++depth;
        break;
      case '}':
      case ']':
        if (--depth == 0) return i + 1;
        break;
    }
  }
  return npos;
}

size_t lineCount(std::string_view text) {
  size_t lines = 1;
  for (size_t at = text.find('\n'); at != npos; at = text.find('\n', at + 1)) ++lines;
  return lines;
}

std::string lineOf(std::string_view text, size_t pos) { return std::to_string(lineCount(text.substr(0, pos))); }

// Whether `key` equals the lower-case ASCII `name` under Unicode simple case
// folding: ASCII letters in either case, and the only non-ASCII letters that
// fold onto ASCII ones, U+017F LONG S (s) and U+212A KELVIN SIGN (k). The two
// member names differ under folding, so an exact match needs no test of its own.
bool foldEquals(std::string_view key, std::string_view name) {
  size_t i = 0;
  for (const char want : name) {
    if (i < key.size() && static_cast<unsigned char>(key[i]) < 0x80) {
      const char c = key[i] >= 'A' && key[i] <= 'Z' ? static_cast<char>(key[i] - 'A' + 'a') : key[i];
      if (c != want) return false;
      i += 1;
    } else if (want == 's' && key.substr(i, 2) == "\u017F") {
      i += 2;
    } else if (want == 'k' && key.substr(i, 3) == "\u212A") {
      i += 3;
    } else {
      return false;
    }
  }
  return i == key.size();
}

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

// Whether the UTC second just after a leap second (second 60 rolled over)
// begins a month: leap seconds are inserted only at the end of a UTC month.
bool startsUTCMonth(int64_t utcSeconds) {
  constexpr int64_t day = 86400;
  const int64_t days = utcSeconds >= 0 ? utcSeconds / day : -((-utcSeconds + day - 1) / day);
  if (utcSeconds - days * day != 0) return false;
  const std::chrono::year_month_day date{std::chrono::sys_days{std::chrono::days{days}}};
  return date.day() == std::chrono::day{1};
}

// An RFC 3339 date-time (section 5.6): full-date "T" partial-time time-offset.
// As the RFC allows, "T" and "Z" may be lower case; the fraction has at least
// one digit, and digits past nanoseconds are dropped; the day must exist in
// its month; second 60 is accepted only as a leap second, at 23:59:60 UTC at
// the end of a month, and then reads as the second after 23:59:59. Times
// beyond the clock's range (about 1678 to 2261) are held at its ends, which
// keeps their order against any plausible now.
std::optional<timePoint> parseRFC3339(std::string_view s) {
  const int year = digits(s, 0, 4), month = digits(s, 5, 2), day = digits(s, 8, 2);
  const int hour = digits(s, 11, 2), minute = digits(s, 14, 2), second = digits(s, 17, 2);
  if (year < 0 || month < 0 || day < 0 || hour < 0 || minute < 0 || second < 0) return std::nullopt;
  if (s[4] != '-' || s[7] != '-' || (s[10] != 'T' && s[10] != 't') || s[13] != ':' || s[16] != ':') {
    return std::nullopt;
  }
  size_t i = 19;
  int64_t nanos = 0;
  if (i < s.size() && s[i] == '.') {
    const size_t first = ++i;
    for (; i < s.size() && isDigit(s[i]); ++i) {
      if (i - first < 9) nanos = nanos * 10 + (s[i] - '0');
    }
    if (i == first) return std::nullopt;
    for (size_t n = i - first; n < 9; ++n) nanos *= 10;
  }
  int64_t offset = 0;
  if (i < s.size() && (s[i] == 'Z' || s[i] == 'z')) {
    i += 1;
  } else if (i < s.size() && (s[i] == '+' || s[i] == '-')) {
    const int oh = digits(s, i + 1, 2), om = digits(s, i + 4, 2);
    if (oh < 0 || om < 0 || s[i + 3] != ':' || oh > 23 || om > 59) return std::nullopt;
    offset = (s[i] == '-' ? -1 : 1) * (oh * 3600 + om * 60);
    i += 6;
  } else {
    return std::nullopt;
  }
  const std::chrono::year_month_day date{std::chrono::year{year}, std::chrono::month{static_cast<unsigned>(month)},
                                         std::chrono::day{static_cast<unsigned>(day)}};
  if (i != s.size() || !date.ok() || hour > 23 || minute > 59 || second > 60) return std::nullopt;

  const int64_t utc = int64_t{std::chrono::sys_days{date}.time_since_epoch().count()} * 86400 + hour * 3600 +
                      minute * 60 + second - offset;
  if (second == 60 && !startsUTCMonth(utc)) return std::nullopt;
  constexpr int64_t limit = std::numeric_limits<int64_t>::max() / 1'000'000'000 - 1;
  if (utc > limit) return timePoint::max();
  if (utc < -limit) return timePoint::min();
  return timePoint{std::chrono::seconds{utc} + std::chrono::nanoseconds{nanos}};
}

std::string typeName(simdjson::dom::element_type type) {
  switch (type) {
    case simdjson::dom::element_type::ARRAY: return "array";
    case simdjson::dom::element_type::OBJECT: return "object";
    case simdjson::dom::element_type::STRING: return "string";
    case simdjson::dom::element_type::BOOL: return "boolean";
    case simdjson::dom::element_type::NULL_VALUE: return "null";
    default: return "number";
  }
}

// An entry whose address still lies in the parser's buffers.
struct decoded {
  std::optional<timePoint> time;
  std::string_view addr;
};

// A null member empties its field: it is the last occurrence that counts.
std::expected<decoded, std::string> decodeEntry(simdjson::dom::element value) {
  simdjson::dom::object object;
  if (value.get(object) != simdjson::SUCCESS) {
    return std::unexpected("a JSON " + typeName(value.type()) + " is not an entry");
  }
  decoded out;
  for (const simdjson::dom::key_value_pair member : object) {
    const bool isTime = foldEquals(member.key, "_time");
    if (!isTime && !foldEquals(member.key, "src_ip")) continue;
    if (member.value.is_null()) {
      if (isTime) out.time.reset();
      else out.addr = {};
      continue;
    }
    std::string_view text;
    if (member.value.get(text) != simdjson::SUCCESS) {
      return std::unexpected("member " + lb::quote(member.key) + " holds a JSON " + typeName(member.value.type()) +
                             ", not a string");
    }
    if (!isTime) {
      out.addr = text;
      continue;
    }
    out.time = parseRFC3339(text);
    if (!out.time) {
      return std::unexpected("member " + lb::quote(member.key) + ": " + lb::quote(text) +
                             " is not an RFC 3339 date-time");
    }
  }
  return out;
}

// Reads the values of one text into `out`. The first pass runs simdjson over
// many values at once; where it stops short of the end (a value it cannot
// parse, an error that spoils a whole batch, a tail it leaves unread) the
// second pass goes on value by value from the end of the last value read,
// and tells exactly where the reading stops and why.
class reader {
 public:
  reader(std::string_view text, parsedEntries& out) : text_(text), out_(out) {
    // Each address is no longer than the value it came from, so the storage
    // never grows and the views into it stay put.
    out_.storage = std::make_unique_for_overwrite<char[]>(text.size());
    // In practice one record a line: room for them all spares copying the
    // list while it grows.
    out_.entries.reserve(lineCount(text));
#ifdef SIMDJSON_THREADS_ENABLED
    // The blocklist has one task; a value is not worth a helper thread.
    parser_.threaded = false;
#endif
  }

  void read() { readOneByOne(readMany()); }

 private:
  // Gives where the values read end.
  size_t readMany() {
    const size_t batch = std::clamp(text_.size(), simdjson::dom::MINIMAL_BATCH_SIZE, simdjson::dom::DEFAULT_BATCH_SIZE);
    simdjson::dom::document_stream stream;
    if (parser_.parse_many(text_.data(), text_.size(), batch).get(stream) != simdjson::SUCCESS) return 0;
    std::optional<size_t> last;
    for (auto it = stream.begin(); it != stream.end(); ++it) {
      simdjson::dom::element value;
      // Anything but an object goes to the second pass: simdjson may split a
      // number or literal that crosses the end of a batch.
      if ((*it).get(value) != simdjson::SUCCESS || !value.is_object()) break;
      last = it.current_index();
      take(value, *last);
    }
    return last ? valueEnd(text_, *last) : 0;
  }

  void readOneByOne(size_t pos) {
    for (;;) {
      while (pos < text_.size() && isSpace(text_[pos])) ++pos;
      if (pos == text_.size()) return;
      const size_t end = valueEnd(text_, pos);
      if (end == npos) return remember(pos, "unexpected end of JSON input");
      simdjson::dom::element value;
      if (const auto code = parser_.parse(text_.data() + pos, end - pos, false).get(value); code != simdjson::SUCCESS) {
        return remember(pos, std::string("invalid JSON: ") + simdjson::error_message(code));
      }
      take(value, pos);
      pos = end;
    }
  }

  void take(simdjson::dom::element value, size_t pos) {
    const auto record = decodeEntry(value);
    if (!record) return remember(pos, record.error());
    char* addr = out_.storage.get() + stored_;
    if (!record->addr.empty()) std::memcpy(addr, record->addr.data(), record->addr.size());
    stored_ += record->addr.size();
    out_.entries.push_back(entry{record->time, std::string_view(addr, record->addr.size())});
  }

  void remember(size_t pos, const std::string& what) {
    if (!out_.err) out_.err = lb::Error("line " + lineOf(text_, pos) + ": " + what);
  }

  std::string_view text_;
  parsedEntries& out_;
  size_t stored_ = 0;
  simdjson::dom::parser parser_;
};

}  // namespace

parsedEntries entriesFromJSONLines(std::string_view value) {
  parsedEntries out;
  const simdjson::padded_string json = jsonText(value);
  reader(std::string_view(json.data(), json.size()), out).read();
  return out;
}

}  // namespace acls
