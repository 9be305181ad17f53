#include "acls/blocklist_entries.hpp"

#include <simdjson.h>

#include <algorithm>
#include <cstring>
#include <expected>
#include <limits>
#include <string>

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
  const int year = digits(s, 0, 4), month = digits(s, 5, 2), day = digits(s, 8, 2);
  if (s.size() < 11 || year < 0 || month < 1 || month > 12 || day < 1 || s[4] != '-' || s[7] != '-' || s[10] != 'T') {
    return std::nullopt;
  }
  size_t i = 11;
  const size_t hourDigits = s.size() > 12 && isDigit(s[12]) ? 2 : 1;
  const int hour = digits(s, i, hourDigits);
  i += hourDigits;
  const int minute = digits(s, i + 1, 2), second = digits(s, i + 4, 2);
  if (hour < 0 || hour > 23 || minute < 0 || minute > 59 || second < 0 || second > 59 || s[i] != ':' ||
      s[i + 3] != ':') {
    return std::nullopt;
  }
  i += 6;
  int64_t nanos = 0;
  if (i + 1 < s.size() && (s[i] == '.' || s[i] == ',') && isDigit(s[i + 1])) {
    const size_t first = ++i;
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
    offset = (s[i] == '-' ? -1 : 1) * (oh * 3600 + om * 60);
    i += 6;
  } else {
    return std::nullopt;
  }
  const std::chrono::year_month_day date{std::chrono::year{year}, std::chrono::month{static_cast<unsigned>(month)},
                                         std::chrono::day{static_cast<unsigned>(day)}};
  if (i != s.size() || !date.ok()) return std::nullopt;

  const int64_t utc = int64_t{std::chrono::sys_days{date}.time_since_epoch().count()} * 86400 + hour * 3600 +
                      minute * 60 + second - offset;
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

// As for every record the daemon reads, JSON null leaves a field as it was:
// a null value is an entry with neither field, and a null member changes
// nothing, so of `"_time":"...","_time":null` the time counts.
std::expected<decoded, std::string> decodeEntry(simdjson::dom::element value) {
  decoded out;
  if (value.is_null()) return out;
  simdjson::dom::object object;
  if (value.get(object) != simdjson::SUCCESS) {
    return std::unexpected("a JSON " + typeName(value.type()) + " is not an entry");
  }
  for (const simdjson::dom::key_value_pair member : object) {
    const bool isTime = lb::json::memberNamed(member.key, "_time");
    if ((!isTime && !lb::json::memberNamed(member.key, "src_ip")) || member.value.is_null()) continue;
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
// with the tolerant reader, which also tells exactly where the reading stops
// and why.
class reader {
 public:
  reader(std::string_view text, parsedEntries& out) : text_(text), out_(out) {
    // An address read by the first pass is no longer than the text it came
    // from, so this storage never grows and the views into it stay put.
    out_.storage = std::make_unique_for_overwrite<char[]>(text.size());
    // In practice one record a line: room for them all spares copying the
    // list while it grows.
    out_.entries.reserve(lineCount(text));
#ifdef SIMDJSON_THREADS_ENABLED
    // The blocklist has one task; a value is not worth a helper thread.
    parser_.threaded = false;
#endif
  }

  void read() { readOneByOne(lb::json::fallbackOnly() ? 0 : readMany()); }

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
      take(value, *last, false);
    }
    if (!last) return 0;
    const auto end = lb::json::scanValue(text_, *last);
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
      take(value->value, pos, true);
      pos = value->end;
    }
  }

  void take(simdjson::dom::element value, size_t pos, bool rewritten) {
    const auto record = decodeEntry(value);
    if (!record) return remember(pos, record.error());
    const std::string_view addr = record->addr;
    char* kept = nullptr;
    if (rewritten) {
      // U+FFFD for a stray byte makes a rewritten address longer than its text.
      kept = out_.spill.emplace_back(std::make_unique_for_overwrite<char[]>(addr.size() + 1)).get();
    } else {
      kept = out_.storage.get() + stored_;
      stored_ += addr.size();
    }
    if (!addr.empty()) std::memcpy(kept, addr.data(), addr.size());
    out_.entries.push_back(entry{record->time, std::string_view(kept, addr.size())});
  }

  void remember(size_t pos, const std::string& what) {
    if (!out_.err) out_.err = lb::Error("line " + lineOf(text_, pos) + ": " + what);
  }

  std::string_view text_;
  parsedEntries& out_;
  size_t stored_ = 0;
  simdjson::dom::parser parser_;
  lb::json::reader tolerant_;
};

}  // namespace

parsedEntries entriesFromJSONLines(std::string_view value) {
  parsedEntries out;
  const simdjson::padded_string json(value);  // simdjson reads past the end of its input
  reader(std::string_view(json.data(), json.size()), out).read();
  return out;
}

}  // namespace acls
