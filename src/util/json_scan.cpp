/*
 * Checks JSON text with a hand-written state machine. Given an output string, it also writes a
 * compact copy that simdjson can parse: white space is dropped, brackets, commas, colons and plain
 * tokens are copied, strings are repaired, and numbers out of range are replaced. scanner::value
 * tracks containers on an explicit stack of open brackets and hands strings, numbers and literals
 * to scalar. Every failure is built by bad() or cutOff() into the message and offset of a
 * syntaxError. scanDocument then checks that only white space follows the value.
 */
#include "util/json_scan.hpp"

#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "util/hex.hpp"
#include "util/quote.hpp"

namespace lb::json {

namespace {

bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
bool isDigit(char c) { return c >= '0' && c <= '9'; }

// A byte as a syntax error names it (see json_scan.hpp): in single quotes, with
// the escapes of a quoted string; a byte of 0x80 and above stands for the
// Latin-1 character of that number.
std::string quoteChar(unsigned char c) {
  // The quote characters are handled first because the switch below would not escape a single
  // quote.
  if (c == '\'') return R"('\'')";
  if (c == '"') return R"('"')";
  char buf[8];
  std::string inner;
  switch (c) {
    case '\a':
      inner = "\\a";
      break;
    case '\b':
      inner = "\\b";
      break;
    case '\f':
      inner = "\\f";
      break;
    case '\n':
      inner = "\\n";
      break;
    case '\r':
      inner = "\\r";
      break;
    case '\t':
      inner = "\\t";
      break;
    case '\v':
      inner = "\\v";
      break;
    case '\\':
      inner = "\\\\";
      break;
    default:
      // Any other control byte becomes \xNN, so byte 0x01 gives '\x01'.
      if (c < 0x20 || c == 0x7F) {
        std::snprintf(buf, sizeof buf, "\\x%02x", c);
        inner = buf;
      } else if (c < 0x80) {
        inner = static_cast<char>(c);
      } else if (c < 0xA1 || c == 0xAD) {  // C1 controls, no-break space, soft hyphen
        std::snprintf(buf, sizeof buf, "\\u%04x", c);
        inner = buf;
      } else {
        // Latin-1 to UTF-8: byte 0xE9 gives 0xC3 0xA9, since 0xE9 >> 6 is 3 and 0xE9 & 0x3F is
        // 0x29.
        inner = {static_cast<char>(0xC0 | (c >> 6)), static_cast<char>(0x80 | (c & 0x3F))};
      }
  }
  return "'" + inner + "'";
}

using step = std::expected<size_t, syntaxError>;

class scanner {
 public:
  scanner(std::string_view text, std::string* out) : t_(text), out_(out) {}

  step value(size_t pos) {
    enum class want { value, valueOrEnd, keyOrEnd, key, colon, commaOrEnd };
    // The stack's size is the nesting depth. Its top decides whether a comma leads to a key or to
    // a value.
    std::vector<char> open;  // '{' or '[' for each open container
    want state = want::value;
    size_t i = pos;
    for (;;) {
      while (i < t_.size() && isSpace(t_[i])) ++i;
      // Running out of text before the value closes is a cut-off, reported at the text's size.
      if (i == t_.size()) return cutOff();
      const char c = t_[i];
      switch (state) {
        case want::valueOrEnd:
          // A ']' here closes an empty array, and the break counts the array as a finished value.
          if (c == ']') {
            open.pop_back();
            emit(c);
            ++i;
            break;
          }
          [[fallthrough]];
        case want::value: {
          if (c == '{' || c == '[') {
            // Up to maxDepth containers may be open at once. The next opening bracket fails at its
            // own offset.
            if (open.size() == maxDepth) return bad(i, "exceeded max depth");
            open.push_back(c);
            emit(c);
            ++i;
            state = c == '{' ? want::keyOrEnd : want::valueOrEnd;
            continue;
          }
          step end = scalar(i);
          if (!end) return end;
          i = *end;
          break;
        }
        case want::keyOrEnd:
          if (c == '}') {
            open.pop_back();
            emit(c);
            ++i;
            break;
          }
          [[fallthrough]];
        case want::key: {
          if (c != '"') return bad(i, "looking for beginning of object key string");
          step end = string(i);
          if (!end) return end;
          i = *end;
          state = want::colon;
          continue;
        }
        case want::colon:
          if (c != ':') return bad(i, "after object key");
          emit(c);
          ++i;
          state = want::value;
          continue;
        case want::commaOrEnd: {
          // open is never empty here, because commaOrEnd is set only after a value ends inside a
          // container.
          const bool inObject = open.back() == '{';
          if (c == ',') {
            emit(c);
            ++i;
            state = inObject ? want::key : want::value;
            continue;
          }
          if (c != (inObject ? '}' : ']'))
            return bad(i, inObject ? "after object key:value pair" : "after array element");
          open.pop_back();
          emit(c);
          ++i;
          break;
        }
      }
      // A value has ended.
      if (open.empty()) return i;
      state = want::commaOrEnd;
    }
  }

 private:
  std::unexpected<syntaxError> bad(size_t at, std::string_view context) const {
    return std::unexpected(syntaxError{
        "invalid character " + quoteChar(static_cast<unsigned char>(t_[at])) + " " + std::string(context), at});
  }
  std::unexpected<syntaxError> cutOff() const {
    return std::unexpected(syntaxError{"unexpected end of JSON input", t_.size()});
  }

  void emit(char c) {
    if (out_ != nullptr) *out_ += c;
  }

  step scalar(size_t i) {
    const char c = t_[i];
    if (c == '"') return string(i);
    if (c == '-' || isDigit(c)) return number(i);
    if (c == 't') return literal(i, "true");
    if (c == 'f') return literal(i, "false");
    if (c == 'n') return literal(i, "null");
    return bad(i, "looking for beginning of value");
  }

  step literal(size_t at, std::string_view word) {
    // scalar has already matched the first letter. "nul" ends in a cut-off, and "nulL" fails at
    // offset 3, expecting 'l'.
    for (size_t k = 1; k < word.size(); ++k) {
      if (at + k == t_.size()) return cutOff();
      if (t_[at + k] != word[k]) {
        return bad(at + k, "in literal " + std::string(word) + " (expecting " + quoteChar(word[k]) + ")");
      }
    }
    if (out_ != nullptr) *out_ += word;
    return at + word.size();
  }

  step number(size_t at) {
    size_t i = at;
    const auto digits = [&] {
      while (i < t_.size() && isDigit(t_[i])) ++i;
    };
    if (t_[i] == '-') {
      ++i;
      if (i == t_.size()) return cutOff();
      if (!isDigit(t_[i])) return bad(i, "in numeric literal");
    }
    // A leading zero ends the integer part: in "01" the number is only "0", and the "1" is left to
    // the caller, which refuses it.
    if (t_[i] == '0') {
      ++i;
    } else {
      digits();
    }
    bool integer = true;
    if (i < t_.size() && t_[i] == '.') {
      integer = false;
      ++i;
      if (i == t_.size()) return cutOff();
      if (!isDigit(t_[i])) return bad(i, "after decimal point in numeric literal");
      digits();
    }
    if (i < t_.size() && (t_[i] == 'e' || t_[i] == 'E')) {
      integer = false;
      ++i;
      if (i < t_.size() && (t_[i] == '+' || t_[i] == '-')) ++i;
      if (i == t_.size()) return cutOff();
      if (!isDigit(t_[i])) return bad(i, "in exponent of numeric literal");
      digits();
    }
    if (out_ != nullptr) {
      const std::string_view token = t_.substr(at, i - at);
      *out_ += simdjsonTakes(token, integer) ? token : std::string_view("0.5");
    }
    return i;
  }

  // Whether simdjson reads the number: integers within the 64-bit ranges,
  // other numbers within the range of a double.
  static bool simdjsonTakes(std::string_view token, bool integer) {
    const char* first = token.data();
    const char* last = first + token.size();
    if (integer) {
      int64_t s;
      uint64_t u;
      auto r = std::from_chars(first, last, s);
      // Signed is tried first, then unsigned. 18446744073709551615 passes as uint64;
      // 18446744073709551616 fits neither and becomes 0.5.
      if (r.ec == std::errc() && r.ptr == last) return true;
      r = std::from_chars(first, last, u);
      return r.ec == std::errc() && r.ptr == last;
    }
    const std::string copy(token);
    // strtod needs a terminated string, hence the copy. "1e400" overflows to infinity and is
    // replaced.
    return std::isfinite(std::strtod(copy.c_str(), nullptr));
  }

  step string(size_t open) {
    size_t i = open + 1;
    bool plain = true;  // no escapes, ASCII only
    for (;;) {
      if (i == t_.size()) return cutOff();
      const auto c = static_cast<unsigned char>(t_[i]);
      if (c == '"') break;
      // Raw control bytes are refused. Bytes of 0x80 and above are only noted here and checked in
      // repairString.
      if (c < 0x20) return bad(i, "in string literal");
      if (c >= 0x80) {
        plain = false;
        ++i;
        continue;
      }
      if (c != '\\') {
        ++i;
        continue;
      }
      plain = false;
      if (i + 1 == t_.size()) return cutOff();
      const char e = t_[i + 1];
      if (e == 'u') {
        // All four hex digits must be present and valid; whether surrogates pair is left to
        // repairString.
        for (size_t k = i + 2; k < i + 6; ++k) {
          if (k == t_.size()) return cutOff();
          if (hexValue(t_[k]) < 0) return bad(k, "in \\u hexadecimal character escape");
        }
        i += 6;
      } else if (std::string_view("\"\\/bfnrt").find(e) != std::string_view::npos) {
        i += 2;
      } else {
        return bad(i + 1, "in string escape code");
      }
    }
    if (out_ != nullptr) {
      const std::string_view raw = t_.substr(open, i + 1 - open);
      // A string with no escape and no high byte is copied whole.
      if (plain) {
        *out_ += raw;
      } else {
        repairString(raw);
      }
    }
    return i + 1;
  }

  // The escape \uXXXX at s[at] (already checked to be one), as a number.
  static int unit(std::string_view s, size_t at) {
    int v = 0;
    for (size_t k = at + 2; k < at + 6; ++k) v = v * 16 + hexValue(s[k]);
    return v;
  }

  static bool isEscapeU(std::string_view s, size_t at) {
    // Unlike unit, this checks bounds, since a high surrogate may be the last escape in the
    // string.
    if (at + 6 > s.size() || s[at] != '\\' || s[at + 1] != 'u') return false;
    for (size_t k = at + 2; k < at + 6; ++k) {
      if (hexValue(s[k]) < 0) return false;
    }
    return true;
  }

  // Copies a valid string literal with U+FFFD for each byte that is not part
  // of a UTF-8 sequence and \ufffd for a surrogate escape without its pair.
  void repairString(std::string_view s) {
    std::string& out = *out_;
    for (size_t i = 0; i < s.size();) {
      const auto c = static_cast<unsigned char>(s[i]);
      if (c >= 0x80) {
        const Rune r = decodeRune(s, i);
        if (r.valid()) {
          out.append(s.substr(i, static_cast<size_t>(r.size)));
        } else {
          out += "\xEF\xBF\xBD";
        }
        i += static_cast<size_t>(r.size);
      } else if (c != '\\') {
        out += static_cast<char>(c);
        ++i;
      } else if (s[i + 1] != 'u') {
        out.append(s.substr(i, 2));
        i += 2;
      } else {
        const int u = unit(s, i);
        if (u < 0xD800 || u > 0xDFFF) {
          out.append(s.substr(i, 6));
          i += 6;
          continue;
        }
        if (u <= 0xDBFF && isEscapeU(s, i + 6)) {
          const int low = unit(s, i + 6);
          if (low >= 0xDC00 && low <= 0xDFFF) {
            out.append(s.substr(i, 12));
            i += 12;
            continue;
          }
        }
        out += "\\ufffd";
        i += 6;
      }
    }
  }

  std::string_view t_;
  std::string* out_;
};

}  // namespace

// A cut-off is known by its message: the scanner's cutOff() writes exactly this text.
bool syntaxError::cutOff() const { return message == "unexpected end of JSON input"; }

std::string syntaxError::text() const { return cutOff() ? message : message + " at offset " + std::to_string(offset); }

std::expected<size_t, syntaxError> scanValue(std::string_view text, size_t pos, std::string* out) {
  return scanner(text, out).value(pos);
}

std::expected<void, syntaxError> scanDocument(std::string_view text, std::string* out) {
  const auto end = scanValue(text, 0, out);
  if (!end) return std::unexpected(end.error());
  // For example, "1 x" scans 1 and then fails at offset 2, after the top-level value.
  for (size_t i = *end; i < text.size(); ++i) {
    if (!isSpace(text[i])) {
      return std::unexpected(syntaxError{
          "invalid character " + quoteChar(static_cast<unsigned char>(text[i])) + " after top-level value", i});
    }
  }
  return {};
}

}  // namespace lb::json
