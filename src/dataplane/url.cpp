#include "dataplane/url.hpp"

#include "util/quote.hpp"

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

lb::Error parseError(std::string_view raw, std::string_view reason) {
  return lb::Error("parse " + lb::quote(redactURL(raw)) + ": " + std::string(reason));
}

// Every "%" must start an escape of two hexadecimal digits.
lb::Result<void> checkEscapes(std::string_view raw, std::string_view s) {
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '%') continue;
    if (i + 2 >= s.size() || !isHex(s[i + 1]) || !isHex(s[i + 2])) {
      std::string_view bad = s.substr(i, 3);
      return lb::fail(parseError(raw, "invalid URL escape " + lb::quote(bad)));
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
      return lb::fail(parseError(raw, "invalid port " + lb::quote(port) + " after host"));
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
      return lb::fail(parseError(raw, "invalid port " + lb::quote(rest) + " after host"));
    }
    return checkPort(raw, rest);
  }
  size_t colon = host.rfind(':');
  if (colon != std::string_view::npos) {
    if (auto ok = checkPort(raw, host.substr(colon)); !ok) return ok;
    host = host.substr(0, colon);
  }
  for (unsigned char c : host) {
    if (c < 0x80 && !isUnreserved(c) && !in(c, "!$&'()*+,;=:[]<>\"%")) {
      return lb::fail(parseError(raw, "invalid character " + lb::quote(std::string(1, static_cast<char>(c))) +
                                          " in host name"));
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

}  // namespace

lb::Result<URL> parseURL(std::string_view raw) {
  for (unsigned char c : raw) {
    if (c < 0x20 || c == 0x7f) return lb::fail(parseError(raw, "net/url: invalid control character in URL"));
  }
  std::string_view rest = raw.substr(0, raw.find('#'));
  URL u;
  auto schemeLen = schemeLength(raw, rest);
  if (!schemeLen) return lb::fail(schemeLen.error());
  if (*schemeLen > 0) {
    for (char c : rest.substr(0, *schemeLen)) u.scheme += static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
    rest.remove_prefix(*schemeLen + 1);
  }
  rest = rest.substr(0, rest.find('?'));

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

std::string redactURL(std::string_view raw) {
  size_t slashes = raw.find("//");
  if (slashes == std::string_view::npos) return std::string(raw);
  // Only a scheme may stand before the authority.
  std::string_view before = raw.substr(0, slashes);
  if (!before.empty() && (before.back() != ':' || before.find_first_of("/?#") != std::string_view::npos)) {
    return std::string(raw);
  }
  size_t start = slashes + 2;
  size_t end = raw.find_first_of("/?#", start);
  if (end == std::string_view::npos) end = raw.size();
  std::string_view authority = raw.substr(start, end - start);
  size_t at = authority.rfind('@');
  if (at == std::string_view::npos) return std::string(raw);
  size_t colon = authority.substr(0, at).find(':');
  if (colon == std::string_view::npos) return std::string(raw);
  std::string out(raw.substr(0, start + colon + 1));
  out += "xxxxx";
  out += raw.substr(start + at);
  return out;
}

std::string queryEscape(std::string_view s) {
  std::string out;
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
