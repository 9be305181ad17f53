#include "dataplane/url.hpp"

#include <algorithm>
#include <array>
#include <cstdint>
#include <vector>

#include "util/hex.hpp"
#include "util/ip_text.hpp"
#include "util/quote.hpp"
#include "util/redact.hpp"

namespace dataplane {
namespace {

constexpr char kHex[] = "0123456789ABCDEF";

constexpr bool isAlnum(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}
constexpr bool isUnreserved(unsigned char c) { return isAlnum(c) || c == '-' || c == '.' || c == '_' || c == '~'; }
constexpr bool in(unsigned char c, std::string_view set) {
  return set.find(static_cast<char>(c)) != std::string_view::npos;
}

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
    if (i + 2 >= s.size() || !lb::isHexDigit(s[i + 1]) || !lb::isHexDigit(s[i + 2])) {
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

// ":" and digits, or nothing.
bool validOptionalPort(std::string_view port) {
  if (port.empty()) return true;
  if (port.front() != ':') return false;
  return std::all_of(port.begin() + 1, port.end(), [](char c) { return c >= '0' && c <= '9'; });
}

lb::Result<void> checkPort(std::string_view raw, std::string_view port) {
  if (validOptionalPort(port)) return {};
  return lb::fail(parseError(raw, "invalid port " + quotedPiece(raw, port) + " after host"));
}

// Bytes that may stand unescaped in a host name (and in a zone): letters,
// digits, "-._~", the sub-delimiters, ":" for the port, "[]" for an IPv6
// literal and "<>\"", which could not be escaped either.
bool hostByte(unsigned char c) { return isUnreserved(c) || in(c, "!$&'()*+,;=:[]<>\""); }

// The escapes and bytes of a host name or zone, checked left to right as the
// URL reader unescapes them (ParseURL.HostChecks). In a host name an escape may only stand
// for "%" ("%25", which begins a zone) or for a byte of 0x80 and above; in a
// zone, for a byte that could stand unescaped, or a space. piece points into raw.
enum class HostPart { name, zone };
lb::Result<void> checkHostBytes(std::string_view raw, std::string_view piece, HostPart part) {
  for (size_t i = 0; i < piece.size(); ++i) {
    const unsigned char c = piece[i];
    if (c == '%') {
      if (i + 2 >= piece.size() || !lb::isHexDigit(piece[i + 1]) || !lb::isHexDigit(piece[i + 2])) {
        return lb::fail(parseError(raw, "invalid URL escape " + quotedPiece(raw, piece.substr(i, 3))));
      }
      const std::string_view escape = piece.substr(i, 3);
      const auto v = static_cast<unsigned char>(lb::hexValue(piece[i + 1]) << 4 | lb::hexValue(piece[i + 2]));
      const bool allowed = escape == "%25" || (part == HostPart::name ? v >= 0x80 : v == ' ' || hostByte(v));
      if (!allowed) return lb::fail(parseError(raw, "invalid URL escape " + quotedPiece(raw, escape)));
      i += 2;
    } else if (c < 0x80 && !hostByte(c)) {
      return lb::fail(parseError(raw, "invalid character " + quotedPiece(raw, piece.substr(i, 1)) + " in host name"));
    }
  }
  return {};
}

std::string unescape(std::string_view s);

// Whether piece, which points into raw, holds part of the URL's password.
bool overlapsSecret(std::string_view raw, std::string_view piece) {
  const lb::SecretSpan secret = lb::urlSecret(raw);
  const auto begin = static_cast<size_t>(piece.data() - raw.data());
  return secret.found && begin < secret.end && begin + piece.size() > secret.begin;
}

// What the IP address reader makes of a URL's host: an IPv4 or IPv6
// address, or its reason for refusing it and the part of the text where it
// stopped (`at`, a view into the text; empty when the reason names none).
struct AddrParse {
  bool ok = false;
  bool is4 = false;
  std::string msg;
  std::string_view at;
};

// The reason a URL's host address is refused, worded as ParseURL.HostChecks pins.
const char* addrReason(lb::IPTextFault fault) {
  switch (fault) {
    case lb::IPTextFault::noFamily:
      return "unable to parse IP";
    case lb::IPTextFault::zoneWithoutAddress:
      return "missing IPv6 address";
    case lb::IPTextFault::emptyZone:
      return "zone must be a non-empty string";
    case lb::IPTextFault::zoneRefused:
      return "zone not allowed";
    case lb::IPTextFault::v4LeadingZero:
      return "IPv4 field has octet with leading zero";
    case lb::IPTextFault::v4Above255:
      return "IPv4 field has value >255";
    case lb::IPTextFault::v4EmptyField:
      return "IPv4 field must have at least one digit";
    case lb::IPTextFault::v4TooManyFields:
      return "IPv4 address too long";
    case lb::IPTextFault::v4UnexpectedByte:
      return "unexpected character";
    case lb::IPTextFault::v4TooFewFields:
      return "IPv4 address too short";
    case lb::IPTextFault::v6GroupTooLong:
      return "each group must have 4 or less digits";
    case lb::IPTextFault::v6EmptyGroup:
      return "each colon-separated field must have at least one digit";
    case lb::IPTextFault::v6MisplacedV4:
      return "embedded IPv4 address must replace the final 2 fields of the address";
    case lb::IPTextFault::v6NoRoomForV4:
      return "too many hex fields to fit an embedded IPv4 at the end of the address";
    case lb::IPTextFault::v6UnexpectedByte:
      return "unexpected character, want colon";
    case lb::IPTextFault::v6EndsInColon:
      return "colon must be followed by more characters";
    case lb::IPTextFault::v6SecondEllipsis:
      return "multiple :: in address";
    case lb::IPTextFault::v6TooManyGroups:
      return "trailing garbage after address";
    case lb::IPTextFault::v6TooFewGroups:
      return "address string too short";
    case lb::IPTextFault::v6EmptyEllipsis:
      return "the :: must expand to at least one field of zeros";
  }
  return "unable to parse IP";
}

AddrParse parseAddr(std::string_view s) {
  const auto read = lb::readIPText(s, lb::IPZone::allowed);
  if (read) return AddrParse{true, read->is4, {}, {}};
  const lb::IPTextError& e = read.error();
  return AddrParse{false, false, addrReason(e.fault),
                   e.at == std::string_view::npos ? std::string_view() : s.substr(e.at)};
}

// A bracketed host, "[" address "]" with an optional port: the address (its
// zone, if any, introduced by "%25") must be an IPv6 address, as only those
// may stand in brackets; an IPv4-mapped one is still IPv6.
lb::Result<void> checkIPLiteral(std::string_view raw, std::string_view host) {
  const size_t close = host.rfind(']');
  if (close == std::string_view::npos) return lb::fail(parseError(raw, "missing ']' in host"));
  if (auto ok = checkPort(raw, host.substr(close + 1)); !ok) return ok;
  const std::string_view hostname = host.substr(1, close - 1);
  const size_t zone = hostname.find("%25");
  if (auto ok = checkHostBytes(raw, hostname.substr(0, zone), HostPart::name); !ok) return ok;
  if (zone != std::string_view::npos) {
    if (auto ok = checkHostBytes(raw, hostname.substr(zone), HostPart::zone); !ok) return ok;
  }
  const std::string address = unescape(hostname);
  const AddrParse parsed = parseAddr(address);
  if (!parsed.ok) {
    // The address as the reason quotes it, with any part of the password hidden.
    const bool asWritten = address == hostname;
    const auto shown = [&](std::string_view part) {
      if (asWritten)
        return quotedPiece(raw, hostname.substr(static_cast<size_t>(part.data() - address.data()), part.size()));
      return overlapsSecret(raw, hostname) ? lb::quote("xxxxx") : lb::quote(part);
    };
    std::string reason = "invalid host: ParseAddr(" + shown(address) + "): " + parsed.msg;
    if (!parsed.at.empty()) reason += " (at " + shown(parsed.at) + ")";
    return lb::fail(parseError(raw, reason));
  }
  if (parsed.is4) return lb::fail(parseError(raw, "invalid IP-literal"));
  return {};
}

// The host and port of an authority, checked as ParseURL.HostChecks pins.
// Within http and https URLs a host name holds no ":" but the port's.
lb::Result<void> checkHost(std::string_view raw, std::string_view scheme, std::string_view host) {
  const size_t open = host.rfind('[');
  if (open != std::string_view::npos && open > 0) return lb::fail(parseError(raw, "invalid IP-literal"));
  if (open == 0) return checkIPLiteral(raw, host);
  if (size_t colon = host.find(':'); colon != std::string_view::npos) {
    if (scheme != "http" && scheme != "https") colon = host.rfind(':');
    if (auto ok = checkPort(raw, host.substr(colon)); !ok) return ok;
  }
  return checkHostBytes(raw, host, HostPart::name);
}

// The wire form of a path, as ParseURL.PathWireForm pins it: the path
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
      c = static_cast<unsigned char>(lb::hexValue(p[i + 1]) << 4 | lb::hexValue(p[i + 2]));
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
    // The host is checked before the user information, which decides the
    // reason given for a URL wrong in both (ParseURL.HostChecks).
    const size_t at = authority.rfind('@');
    const std::string_view host = at == std::string_view::npos ? authority : authority.substr(at + 1);
    if (auto ok = checkHost(raw, u.scheme, host); !ok) return lb::fail(ok.error());
    if (at != std::string_view::npos) {
      std::string_view userinfo = authority.substr(0, at);
      if (auto ok = checkUserinfo(raw, userinfo); !ok) return lb::fail(ok.error());
      u.hasUserinfo = true;
      u.userinfo = userinfo;
    }
    u.host = host;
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

// Escapes were checked when the URL was parsed.
std::string unescape(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%' && i + 2 < s.size() && lb::isHexDigit(s[i + 1]) && lb::isHexDigit(s[i + 2])) {
      out += static_cast<char>(lb::hexValue(s[i + 1]) * 16 + lb::hexValue(s[i + 2]));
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
  std::string s;
  s.reserve(u.scheme.size() + u.host.size() + u.path.size() + u.rawQuery.size() + 5);
  s.append(u.scheme).append("://").append(u.host);
  if (u.path.empty() || u.path.front() != '/') s += '/';
  s += u.path;
  if (u.forceQuery || !u.rawQuery.empty()) s.append("?").append(u.rawQuery);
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

namespace {

// The bytes that stand for themselves in a query component (the unreserved
// characters) and in a path segment (those and "$&+:=@"), looked up once per
// byte: every request escapes its path segments and query.
constexpr unsigned char kInQuery = 1, kInSegment = 2;
constexpr std::array<unsigned char, 256> kStandsAsIs = [] {
  std::array<unsigned char, 256> table{};
  for (unsigned c = 0; c < 256; ++c) {
    const bool unreserved = isUnreserved(static_cast<unsigned char>(c));
    const bool segmentExtra = in(static_cast<unsigned char>(c), "$&+:=@");
    table[c] = static_cast<unsigned char>((unreserved ? kInQuery | kInSegment : 0) | (segmentExtra ? kInSegment : 0));
  }
  return table;
}();

// Appends s with the bytes outside `kind` escaped by escapeOne, copying the
// runs between them whole.
template <class EscapeOne>
std::string escapeBytes(std::string_view s, unsigned char kind, EscapeOne escapeOne) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    size_t run = i;
    while (run < s.size() && (kStandsAsIs[static_cast<unsigned char>(s[run])] & kind) != 0) ++run;
    out.append(s.substr(i, run - i));
    if (run == s.size()) break;
    escapeOne(out, static_cast<unsigned char>(s[run]));
    i = run + 1;
  }
  return out;
}

}  // namespace

std::string queryEscape(std::string_view s) {
  return escapeBytes(s, kInQuery, [](std::string& out, unsigned char c) {
    if (c == ' ') {
      out += '+';
    } else {
      appendEscaped(out, c);
    }
  });
}

std::string pathSegmentEscape(std::string_view s) { return escapeBytes(s, kInSegment, appendEscaped); }

lb::Result<std::string> nameSegment(std::string_view op, std::string_view arg, std::string_view name) {
  if (name.empty() || name == "." || name == "..") {
    return lb::fail(std::string(op) + ": " + std::string(arg) + " " + lb::quote(name) +
                    " cannot stand as one path segment");
  }
  return pathSegmentEscape(name);
}

}  // namespace dataplane
