#pragma once
// The base URL of the Data Plane API, parsed leniently: a URL without scheme
// or host parses, and requests built from it fail when they are sent.

#include <string>
#include <string_view>

#include "util/error.hpp"

namespace dataplane {

struct URL {
  std::string scheme;    // lower case; empty when the URL has none
  std::string opaque;    // the text after "scheme:" when it does not begin with "/"
  bool hasUserinfo = false;
  std::string userinfo;  // as written, without the "@"
  std::string host;      // host and port as written
  std::string path;      // escaped (wire) form
};

// Parses an absolute or relative URL. A fragment is dropped and a query is
// ignored (requests replace it). Errors read `parse "<url>": <reason>`, the
// URL with its password redacted.
lb::Result<URL> parseURL(std::string_view raw);

// The URL text with the password of its user information replaced by
// "xxxxx", so that it may appear in error texts and logs.
std::string redactURL(std::string_view raw);

// Form escaping of a query key or value: letters, digits, "-", ".", "_", "~"
// stay, a space becomes "+", every other byte %XX.
std::string queryEscape(std::string_view s);

// Escaping of one path segment: letters, digits and "-._~$&+:=@" stay, every
// other byte (among them "/", "%", "?", space) becomes %XX.
std::string pathSegmentEscape(std::string_view s);

// A name as one escaped path segment. An empty, "." or ".." name would
// address another resource once the path is joined, so it is refused with an
// error that names the operation op and its argument arg.
lb::Result<std::string> nameSegment(std::string_view op, std::string_view arg, std::string_view name);

}  // namespace dataplane
