#pragma once
// The JSON grammar as JSONReader.ReadsWhatThePlatformReaderTakes
// (tests/util/json_reader_test.cpp) pins it, for the inputs
// that simdjson refuses although they are valid JSON: a lone or unpaired
// surrogate escape (read as U+FFFD), a number beyond 64 bits or beyond the
// range of a double, nesting deeper than simdjson's 1024 levels (up to 10000
// are allowed), bytes inside strings that are not UTF-8 (read as U+FFFD).
// The scanner tells whether a text is JSON, where and why it is not, and
// rewrites it into a text that simdjson reads the same way.

#include <cstddef>
#include <expected>
#include <string>
#include <string_view>

namespace lb::json {

// The deepest nesting of arrays and objects the reader takes.
inline constexpr size_t maxDepth = 10000;

struct syntaxError {
  // In the words the tests pin: "invalid character 'x' after object key",
  // "unexpected end of JSON input", ...
  std::string message;
  // The offset of the byte that broke the grammar; the input's size when the
  // input ended inside a value.
  size_t offset = 0;

  bool cutOff() const;
  // The message, with the offset unless the input was cut off.
  std::string text() const;
};

// Scans the one JSON value that starts at text[pos], after any white space,
// and gives the offset just past it. A number or literal ends where its
// grammar ends, so "truefalse" is two values. When `out` is given, a text that
// simdjson takes and reads like the value is appended to it: bytes that are
// not UTF-8 become U+FFFD, unpaired surrogate escapes \ufffd, and a number
// that simdjson refuses becomes 0.5 (a number that is not an integer, which
// every decoder here treats like the original: skipped when the member is
// ignored, refused by an integer field).
std::expected<size_t, syntaxError> scanValue(std::string_view text, size_t pos, std::string* out = nullptr);

// A whole document: one value with nothing but white space around it.
std::expected<void, syntaxError> scanDocument(std::string_view text, std::string* out = nullptr);

}  // namespace lb::json
