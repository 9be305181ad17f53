#include "acls/blocklist_entries.hpp"

#include <simdjson.h>

#include <algorithm>
#include <cstring>
#include <expected>
#include <string>

#include "acls/timestamp.hpp"
#include "util/bytes.hpp"
#include "util/json_document.hpp"
#include "util/json_names.hpp"
#include "util/quote.hpp"

namespace acls {

namespace {

constexpr size_t npos = std::string_view::npos;

bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

size_t lineCount(std::string_view text) {
  size_t lines = 1;
  for (size_t at = text.find('\n'); at != npos; at = text.find('\n', at + 1)) ++lines;
  return lines;
}

std::string lineOf(std::string_view text, size_t pos) { return std::to_string(lineCount(text.substr(0, pos))); }

using lb::bytes::load8;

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
// all: a time stamp is read from these bytes, not from the decoded string,
// so an escape anywhere makes it no date-time (EntriesFromJSONLines.TimeIsReadAsWritten).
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
