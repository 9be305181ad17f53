#include "dataplane/url.hpp"

#include <vector>

#include "util/quote.hpp"
#include "util/redact.hpp"

namespace dataplane {
namespace {

constexpr char kHex[] = "0123456789ABCDEF";

bool isAlnum(unsigned char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }
bool isHex(unsigned char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
bool isUnreserved(unsigned char c) { return isAlnum(c) || c == '-' || c == '.' || c == '_' || c == '~'; }
bool in(unsigned char c, std::string_view set) { return set.find(static_cast<char>(c)) != std::string_view::npos; }

void appendEscaped(std::string& out, unsigned char c) {
  out += '%';
  out += kHex[c >> 4];
  out += kHex[c & 15];
}

// The URL as a parse error shows it: without its fragment, and with its
// password hidden even where the parser did not read it as one.
std::string shownURL(std::string_view raw) {
  std::string redacted = lb::redactURL(raw);
  return redacted.substr(0, redacted.find('#'));
}

// wholeURL: an error in the fragment names the URL with its fragment.
lb::Error parseError(std::string_view raw, std::string_view reason, bool wholeURL = false) {
  return lb::Error("parse " + lb::quote(wholeURL ? lb::redactURL(raw) : shownURL(raw)) + ": " + std::string(reason));
}

// A piece of raw quoted in a reason, with whatever part of it lies in the
// password replaced: a password holding "/" or "?" ends the authority early,
// and the parser then complains about a "port" or a host character taken
// from it. piece must point into raw.
std::string quotedPiece(std::string_view raw, std::string_view piece) {
  const lb::SecretSpan secret = lb::urlSecret(raw);
  const auto begin = static_cast<size_t>(piece.data() - raw.data());
  const size_t end = begin + piece.size();
  if (!secret.found || end <= secret.begin || begin >= secret.end) return lb::quote(piece);
  std::string shown(raw.substr(begin, secret.begin > begin ? secret.begin - begin : 0));
  shown += "xxxxx";
  if (end > secret.end) shown += raw.substr(secret.end, end - secret.end);
  return lb::quote(shown);
}

// Every "%" must start an escape of two hexadecimal digits.
lb::Result<void> checkEscapes(std::string_view raw, std::string_view s, bool inFragment = false) {
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '%') continue;
    if (i + 2 >= s.size() || !isHex(s[i + 1]) || !isHex(s[i + 2])) {
      std::string_view bad = s.substr(i, 3);
      return lb::fail(parseError(raw, "invalid URL escape " + quotedPiece(raw, bad), inFragment));
    }
  }
  return {};
}

// The scheme ends at the first ":" when everything before it is a valid scheme.
lb::Result<size_t> schemeLength(std::string_view raw, std::string_view s) {
  for (size_t i = 0; i < s.size(); ++i) {
    unsigned char c = s[i];
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) continue;
    if ((c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.') {
      if (i == 0) return 0;
      continue;
    }
    if (c == ':') {
      if (i == 0) return lb::fail(parseError(raw, "missing protocol scheme"));
      return i;
    }
    return 0;
  }
  return 0;
}

lb::Result<void> checkUserinfo(std::string_view raw, std::string_view u) {
  for (unsigned char c : u) {
    if (!isUnreserved(c) && !in(c, "!$&'()*+,;=:%@")) return lb::fail(parseError(raw, "net/url: invalid userinfo"));
  }
  return checkEscapes(raw, u);
}

lb::Result<void> checkPort(std::string_view raw, std::string_view port) {
  // port includes its leading ":"
  for (size_t i = 1; i < port.size(); ++i) {
    if (port[i] < '0' || port[i] > '9') {
      return lb::fail(parseError(raw, "invalid port " + quotedPiece(raw, port) + " after host"));
    }
  }
  return {};
}

lb::Result<void> checkHost(std::string_view raw, std::string_view host) {
  if (!host.empty() && host.front() == '[') {
    size_t close = host.find(']');
    if (close == std::string_view::npos) return lb::fail(parseError(raw, "missing ']' in host"));
    std::string_view rest = host.substr(close + 1);
    if (!rest.empty() && rest.front() != ':') {
      return lb::fail(parseError(raw, "invalid port " + quotedPiece(raw, rest) + " after host"));
    }
    return checkPort(raw, rest);
  }
  size_t colon = host.rfind(':');
  if (colon != std::string_view::npos) {
    if (auto ok = checkPort(raw, host.substr(colon)); !ok) return ok;
    host = host.substr(0, colon);
  }
  for (size_t i = 0; i < host.size(); ++i) {
    const unsigned char c = host[i];
    if (c < 0x80 && !isUnreserved(c) && !in(c, "!$&'()*+,;=:[]<>\"%")) {
      return lb::fail(parseError(raw, "invalid character " + quotedPiece(raw, host.substr(i, 1)) + " in host name"));
    }
  }
  return checkEscapes(raw, host);
}

unsigned char hexValue(unsigned char c) {
  if (c >= '0' && c <= '9') return c - '0';
  return (c | 0x20) - 'a' + 10;
}

// The wire form of a path, as the conventional URL writer gives it: the path
// as written when every byte of it may stand in an escaped path; otherwise the
// decoded path escaped anew, so that escapes as written are decoded too (a
// "%2F" becomes "/") and only letters, digits and "-._~$&+,/:;=@" stay.
// The escapes were checked before.
std::string escapedPath(std::string_view p) {
  const auto mayStand = [](unsigned char c) { return isUnreserved(c) || in(c, "!$&'()*+,;=:@[]/%"); };
  bool asWritten = true;
  for (unsigned char c : p) asWritten = asWritten && mayStand(c);
  if (asWritten) return std::string(p);
  std::string out;
  for (size_t i = 0; i < p.size(); ++i) {
    unsigned char c = p[i];
    if (c == '%') {
      c = static_cast<unsigned char>(hexValue(p[i + 1]) << 4 | hexValue(p[i + 2]));
      i += 2;
    }
    if (isUnreserved(c) || in(c, "$&+,/:;=@")) {
      out += static_cast<char>(c);
    } else {
      appendEscaped(out, c);
    }
  }
  return out;
}

// Everything before the fragment.
lb::Result<URL> parseBeforeFragment(std::string_view raw, std::string_view rest) {
  for (unsigned char c : rest) {
    if (c < 0x20 || c == 0x7f) return lb::fail(parseError(raw, "net/url: invalid control character in URL"));
  }
  URL u;
  auto schemeLen = schemeLength(raw, rest);
  if (!schemeLen) return lb::fail(schemeLen.error());
  if (*schemeLen > 0) {
    for (char c : rest.substr(0, *schemeLen)) u.scheme += static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
    rest.remove_prefix(*schemeLen + 1);
  }
  if (rest.ends_with('?') && rest.find('?') == rest.size() - 1) {
    u.forceQuery = true;
    rest.remove_suffix(1);
  } else if (const size_t q = rest.find('?'); q != std::string_view::npos) {
    u.rawQuery = rest.substr(q + 1);
    rest = rest.substr(0, q);
  }

  if (!u.scheme.empty() && !rest.empty() && rest.front() != '/') {
    u.opaque = rest;
    return u;
  }
  if (u.scheme.empty()) {
    std::string_view first = rest.substr(0, rest.find('/'));
    if (first.find(':') != std::string_view::npos) {
      return lb::fail(parseError(raw, "first path segment in URL cannot contain colon"));
    }
  }
  const bool hasAuthority = rest.starts_with("//") && (!u.scheme.empty() || !rest.starts_with("///"));
  if (hasAuthority) {
    rest.remove_prefix(2);
    size_t end = rest.find('/');
    std::string_view authority = rest.substr(0, end);
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end);
    size_t at = authority.rfind('@');
    if (at != std::string_view::npos) {
      std::string_view userinfo = authority.substr(0, at);
      if (auto ok = checkUserinfo(raw, userinfo); !ok) return lb::fail(ok.error());
      u.hasUserinfo = true;
      u.userinfo = userinfo;
      authority.remove_prefix(at + 1);
    }
    if (auto ok = checkHost(raw, authority); !ok) return lb::fail(ok.error());
    u.host = authority;
  }
  if (auto ok = checkEscapes(raw, rest); !ok) return lb::fail(ok.error());
  u.path = escapedPath(rest);
  return u;
}

}  // namespace

lb::Result<URL> parseURL(std::string_view raw) {
  const size_t hash = raw.find('#');
  auto u = parseBeforeFragment(raw, raw.substr(0, hash));
  if (!u || hash == std::string_view::npos) return u;
  // The fragment is not kept, but its escapes must be sound; that error names the whole URL.
  if (auto ok = checkEscapes(raw, raw.substr(hash + 1), true); !ok) return lb::fail(ok.error());
  return u;
}

namespace {

// Merges a reference path into a base path and removes "." and ".."
// segments, as RFC 3986 section 5.2 does; a last "." or ".." leaves a "/".
std::string resolvePath(std::string_view base, std::string_view ref) {
  std::string full;
  if (ref.empty()) {
    full = base;
  } else if (ref.front() != '/') {
    const size_t slash = base.rfind('/');
    full = std::string(slash == std::string_view::npos ? std::string_view() : base.substr(0, slash + 1)) +
           std::string(ref);
  } else {
    full = ref;
  }
  if (full.empty()) return "";
  std::vector<std::string_view> kept;
  std::string_view remaining = full;
  std::string_view elem;
  for (bool more = true; more;) {
    const size_t slash = remaining.find('/');
    more = slash != std::string_view::npos;
    elem = remaining.substr(0, slash);
    remaining = more ? remaining.substr(slash + 1) : std::string_view();
    if (elem == ".") continue;
    if (elem == "..") {
      if (!kept.empty()) kept.pop_back();
      continue;
    }
    kept.push_back(elem);
  }
  std::string out = "/";
  for (size_t i = 0; i < kept.size(); ++i) {
    if (i > 0) out += '/';
    out += kept[i];
  }
  if (elem == "." || elem == "..") out += '/';
  // A path that began with an empty segment would begin with "//".
  if (out.size() > 1 && out[1] == '/') out.erase(0, 1);
  return out;
}

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return c - 'A' + 10;
}

// Escapes were checked when the URL was parsed.
std::string unescape(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%' && i + 2 < s.size() && isHex(s[i + 1]) && isHex(s[i + 2])) {
      out += static_cast<char>(hexValue(s[i + 1]) * 16 + hexValue(s[i + 2]));
      i += 2;
    } else {
      out += s[i];
    }
  }
  return out;
}

}  // namespace

URL resolveReference(const URL& base, const URL& ref) {
  URL url = ref;
  if (ref.scheme.empty()) url.scheme = base.scheme;
  if (!ref.scheme.empty() || !ref.host.empty() || ref.hasUserinfo) {
    url.path = resolvePath(ref.path, "");
    return url;
  }
  if (!ref.opaque.empty()) {
    url.hasUserinfo = false;
    url.userinfo.clear();
    url.host.clear();
    url.path.clear();
    return url;
  }
  if (ref.path.empty() && !ref.forceQuery && ref.rawQuery.empty()) url.rawQuery = base.rawQuery;
  url.host = base.host;
  url.hasUserinfo = base.hasUserinfo;
  url.userinfo = base.userinfo;
  url.path = resolvePath(base.path, ref.path);
  return url;
}

std::string redactedText(const URL& u) {
  std::string s;
  if (!u.scheme.empty()) s += u.scheme + ":";
  if (!u.opaque.empty()) {
    s += u.opaque;
  } else {
    if (!u.scheme.empty() || !u.host.empty() || u.hasUserinfo) {
      if (!u.host.empty() || !u.path.empty() || u.hasUserinfo) s += "//";
      if (u.hasUserinfo) {
        const size_t colon = u.userinfo.find(':');
        s += colon == std::string::npos ? u.userinfo : u.userinfo.substr(0, colon) + ":xxxxx";
        s += '@';
      }
      s += u.host;
    }
    if (!u.path.empty() && u.path.front() != '/' && !u.host.empty()) s += '/';
    s += u.path;
  }
  if (u.forceQuery || !u.rawQuery.empty()) s += "?" + u.rawQuery;
  return s;
}

std::string requestText(const URL& u) {
  std::string s = u.scheme + "://" + u.host;
  if (u.path.empty() || u.path.front() != '/') s += '/';
  s += u.path;
  if (u.forceQuery || !u.rawQuery.empty()) s += "?" + u.rawQuery;
  return s;
}

Credentials credentials(const URL& u) {
  const size_t colon = u.userinfo.find(':');
  if (colon == std::string::npos) return {unescape(u.userinfo), ""};
  return {unescape(u.userinfo.substr(0, colon)), unescape(u.userinfo.substr(colon + 1))};
}

Authority authorityOf(const URL& u) {
  std::string_view host = u.host;
  std::string_view port;
  const size_t colon = host.rfind(':');
  if (colon != std::string_view::npos && host.find(']', colon) == std::string_view::npos) {
    port = host.substr(colon + 1);
    host = host.substr(0, colon);
  }
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  Authority a{unescape(host), std::string(port)};
  if (a.port.empty()) a.port = u.scheme == "https" ? "443" : u.scheme.starts_with("socks5") ? "1080" : "80";
  return a;
}

std::string queryEscape(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (unsigned char c : s) {
    if (isUnreserved(c)) {
      out += static_cast<char>(c);
    } else if (c == ' ') {
      out += '+';
    } else {
      appendEscaped(out, c);
    }
  }
  return out;
}

std::string pathSegmentEscape(std::string_view s) {
  std::string out;
  for (unsigned char c : s) {
    if (isUnreserved(c) || in(c, "$&+:=@")) {
      out += static_cast<char>(c);
    } else {
      appendEscaped(out, c);
    }
  }
  return out;
}

lb::Result<std::string> nameSegment(std::string_view op, std::string_view arg, std::string_view name) {
  if (name.empty() || name == "." || name == "..") {
    return lb::fail(std::string(op) + ": " + std::string(arg) + " " + lb::quote(name) +
                    " cannot stand as one path segment");
  }
  return pathSegmentEscape(name);
}

}  // namespace dataplane
