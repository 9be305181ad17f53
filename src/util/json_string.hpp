#pragma once
// Writing strings as JSON text, for the few fixed-shape documents and log
// records the daemon writes itself.

#include <string>
#include <string_view>

namespace lb {

enum class JSONEscape {
  // What JSON requires: `"` and `\`, \n \r \t, other control characters as \u00xx.
  minimal,
  // Also "<", ">", "&", U+2028 and U+2029 as \u escapes, so that the text is
  // safe to embed in HTML and JavaScript.
  htmlSafe,
};

// The escaped text without quotes. Bytes that are not valid UTF-8 are written as \ufffd.
void appendJSONEscaped(std::string& out, std::string_view s, JSONEscape mode = JSONEscape::minimal);

// The string with its quotes.
inline void appendJSONString(std::string& out, std::string_view s, JSONEscape mode = JSONEscape::minimal) {
  out += '"';
  appendJSONEscaped(out, s, mode);
  out += '"';
}

}  // namespace lb
