#pragma once
// Keeping passwords out of texts that people read: error texts, log records,
// the help output.

#include <string>
#include <string_view>

namespace lb {

// The part of a URL text that may hold a password, as offsets into it: from
// after the first ":" that follows "//" up to the last "@" of the whole text.
// The last "@", not the first "/", "?" or "#", ends it, because an operator's
// password may hold any of those unescaped, and a URL parser then reads part
// of it as host, port or path. `found` is false when the text has no
// password; an empty password ("user:@host") is found, and empty.
struct SecretSpan {
  bool found = false;
  size_t begin = 0;
  size_t end = 0;
};
SecretSpan urlSecret(std::string_view raw);

// The URL text with its password (the span above) replaced by "xxxxx". A URL
// whose path or query holds "@" may lose more than its password; such a text
// only ever appears in messages.
std::string redactURL(std::string_view raw);

}  // namespace lb
