#pragma once
// The base URL of the Data Plane API, parsed leniently: a URL without scheme
// or host parses, and requests built from it fail when they are sent.

#include <string>
#include <string_view>

#include "util/error.hpp"

namespace dataplane {

struct URL {
  std::string scheme;  // lower case; empty when the URL has none
  std::string opaque;  // the text after "scheme:" when it does not begin with "/"
  bool hasUserinfo = false;
  std::string userinfo;     // as written, without the "@"
  std::string host;         // host and port as written
  std::string path;         // escaped (wire) form
  bool forceQuery = false;  // a "?" with nothing after it
  std::string rawQuery;     // as written, without the "?"
};

// Parses an absolute or relative URL; a fragment is dropped. The host is
// checked as ParseURL.HostChecks (tests/dataplane/url_test.cpp) pins: brackets hold an IPv6
// address only (a zone after "%25"), a host name no escape but "%25" and
// those of bytes 0x80 and above, and an http or https host no ":" but the
// port's. Errors read `parse "<url>": <reason>` with the URL's password, and
// any part of the reason taken from it, replaced by "xxxxx".
lb::Result<URL> parseURL(std::string_view raw);

// The reference ref (a Location header, say) resolved against base, by the
// rules of RFC 3986 section 5.2, dot segments removed.
URL resolveReference(const URL& base, const URL& ref);

// The URL as text with its password, if it has one, replaced by "xxxxx".
std::string redactedText(const URL& u);

// What goes on the wire: scheme, "://", host, the path ("/" when empty) and
// the query. Credentials are left out; they travel in a header.
std::string requestText(const URL& u);

// The user name and password of the user information, unescaped.
struct Credentials {
  std::string user;
  std::string password;
};
Credentials credentials(const URL& u);

// The host (unescaped, without IPv6 brackets) and the port of a URL, the
// port filled in from the scheme (http, https, socks5) when the URL names none.
struct Authority {
  std::string hostname;
  std::string port;
};
Authority authorityOf(const URL& u);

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
