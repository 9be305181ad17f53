#include "dataplane/proxy.hpp"

#include <algorithm>

#include "util/ip_text.hpp"
#include "util/trim.hpp"

namespace dataplane {
namespace {

std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
  return out;
}

// The first variable set and not empty.
std::string firstSet(const ProxyConfig::Getenv& getenv, std::initializer_list<const char*> names) {
  for (const char* name : names) {
    const char* v = getenv(name);
    if (v != nullptr && *v != '\0') return v;
  }
  return {};
}

bool proxyScheme(std::string_view scheme) {
  return scheme == "http" || scheme == "https" || scheme == "socks5" || scheme == "socks5h";
}

// A proxy value: a URL, or without a known scheme, a host and port meant as
// http://. A value that parses neither way gives no proxy.
std::optional<URL> parseProxy(const std::string& value) {
  if (value.empty()) return std::nullopt;
  auto u = parseURL(value);
  if (!u || !proxyScheme(u->scheme)) {
    if (auto withScheme = parseURL("http://" + value)) return *withScheme;
  }
  if (!u) return std::nullopt;
  return *u;
}

struct HostPort {
  std::string_view host;
  std::string_view port;
};

// "host:port" or "[host]:port" split at the port's colon; nothing for a text
// without a port or with a colon too many.
std::optional<HostPort> splitHostPort(std::string_view s) {
  const size_t i = s.rfind(':');
  if (i == std::string_view::npos) return std::nullopt;
  HostPort hp;
  size_t j = 0;
  size_t k = 0;
  if (!s.empty() && s.front() == '[') {
    const size_t end = s.find(']');
    if (end == std::string_view::npos || end + 1 != i) return std::nullopt;
    hp.host = s.substr(1, end - 1);
    j = 1;
    k = end + 1;
  } else {
    hp.host = s.substr(0, i);
    if (hp.host.find(':') != std::string_view::npos) return std::nullopt;
  }
  if (s.find('[', j) != std::string_view::npos || s.find(']', k) != std::string_view::npos) return std::nullopt;
  hp.port = s.substr(i + 1);
  return hp;
}

// The proxy in the form libcurl takes, with the port spelt out: libcurl's
// own default would be 1080 for every scheme. A SOCKS proxy is handed the
// host name to resolve (ProxySelection.VariablesPerScheme).
std::string curlProxy(const URL& proxy) {
  const Authority a = authorityOf(proxy);
  const std::string scheme = proxy.scheme == "socks5" ? "socks5h" : proxy.scheme;
  const std::string host = a.hostname.find(':') != std::string::npos ? "[" + a.hostname + "]" : a.hostname;
  std::string out = scheme + "://";
  if (proxy.hasUserinfo) out += proxy.userinfo + "@";
  return out + host + ":" + a.port;
}

}  // namespace

// An address in a rule or a request's host has no zone: a text with one is
// no address here, as the C library's inet_pton has it, and stands as a name.
std::optional<ProxyConfig::IP> ProxyConfig::parseIP(std::string_view s) {
  const auto read = lb::readIPText(s, lb::IPZone::refused);
  if (!read) return std::nullopt;
  IP ip;
  if (read->is4) {
    ip.bytes[10] = 0xff;
    ip.bytes[11] = 0xff;
    std::copy_n(read->bytes.begin(), 4, ip.bytes.begin() + 12);
    ip.v4 = true;
    return ip;
  }
  ip.bytes = read->bytes;
  static constexpr std::array<uint8_t, 12> kMapped = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  ip.v4 = std::equal(kMapped.begin(), kMapped.end(), ip.bytes.begin());
  return ip;
}

std::optional<ProxyConfig::Rule> ProxyConfig::parseCIDR(std::string_view s) {
  const size_t slash = s.find('/');
  if (slash == std::string_view::npos) return std::nullopt;
  const std::string_view addr = s.substr(0, slash);
  auto ip = parseIP(addr);
  if (!ip) return std::nullopt;
  const std::string_view mask = s.substr(slash + 1);
  if (mask.empty() || mask.size() > 6) return std::nullopt;
  int n = 0;
  for (char c : mask) {
    if (c < '0' || c > '9') return std::nullopt;
    n = n * 10 + (c - '0');
  }
  const bool writtenAs4 = addr.find(':') == std::string_view::npos;
  if (n > (writtenAs4 ? 32 : 128)) return std::nullopt;
  // An IPv4 block, however written, is matched over the last four bytes.
  int bits = writtenAs4 ? n : (ip->v4 ? std::max(0, n - 96) : n);
  return Rule{.kind = Rule::Kind::cidr, .ip = *ip, .bits = bits};
}

void ProxyConfig::addNoProxy(std::string_view list) {
  while (!list.empty()) {
    const size_t comma = list.find(',');
    const std::string p = lower(lb::trimSpace(list.substr(0, comma)));
    list = comma == std::string_view::npos ? std::string_view() : list.substr(comma + 1);
    if (p.empty()) continue;
    if (p == "*") {
      noProxyAll_ = true;
      return;
    }
    if (auto cidr = parseCIDR(p)) {
      rules_.push_back(*cidr);
      continue;
    }
    std::string_view host = p;
    std::string_view port;
    if (auto hp = splitHostPort(p)) {
      if (hp->host.empty()) continue;
      host = hp->host;
      port = hp->port;
    }
    if (auto ip = parseIP(host)) {
      rules_.push_back(Rule{.kind = Rule::Kind::ip, .ip = *ip, .port = std::string(port)});
      continue;
    }
    if (host.empty()) continue;
    if (host.starts_with("*.")) host.remove_prefix(1);
    const bool matchHost = host.front() != '.';
    rules_.push_back(Rule{.kind = Rule::Kind::domain,
                          .domain = (matchHost ? "." : "") + std::string(host),
                          .matchHost = matchHost,
                          .port = std::string(port)});
  }
}

ProxyConfig ProxyConfig::fromEnvironment(const Getenv& getenv) {
  ProxyConfig c;
  c.http_ = parseProxy(firstSet(getenv, {"HTTP_PROXY", "http_proxy"}));
  c.https_ = parseProxy(firstSet(getenv, {"HTTPS_PROXY", "https_proxy"}));
  c.cgi_ = !firstSet(getenv, {"REQUEST_METHOD"}).empty();
  c.addNoProxy(firstSet(getenv, {"NO_PROXY", "no_proxy"}));
  return c;
}

bool ProxyConfig::useProxy(const std::string& hostname, const std::string& port) const {
  if (hostname == "localhost") return false;
  // A host text that would not split again from "host:port" is not proxied.
  if (hostname.find_first_of("[]") != std::string::npos) return false;
  const auto ip = parseIP(hostname);
  if (ip) {
    const bool loopback = ip->v4 ? ip->bytes[12] == 127
                                 : ip->bytes == std::array<uint8_t, 16>{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
    if (loopback) return false;
  }
  if (noProxyAll_) return false;
  const std::string host = lower(lb::trimSpace(hostname));
  for (const Rule& r : rules_) {
    switch (r.kind) {
      case Rule::Kind::cidr: {
        if (!ip || ip->v4 != r.ip.v4) break;
        const size_t from = ip->v4 ? 12 : 0;
        int bits = r.bits;
        bool inside = true;
        for (size_t i = from; i < 16 && bits > 0 && inside; ++i, bits -= 8) {
          const uint8_t mask = bits >= 8 ? 0xff : static_cast<uint8_t>(0xff << (8 - bits));
          inside = (ip->bytes[i] & mask) == (r.ip.bytes[i] & mask);
        }
        if (inside) return false;
        break;
      }
      case Rule::Kind::ip:
        if (ip && ip->bytes == r.ip.bytes && (r.port.empty() || r.port == port)) return false;
        break;
      case Rule::Kind::domain:
        if ((host.ends_with(r.domain) || (r.matchHost && host == std::string_view(r.domain).substr(1))) &&
            (r.port.empty() || r.port == port)) {
          return false;
        }
        break;
    }
  }
  return true;
}

lb::Result<std::string> ProxyConfig::proxyFor(const URL& target) const {
  const std::optional<URL>* proxy = nullptr;
  if (target.scheme == "https") {
    proxy = &https_;
  } else if (target.scheme == "http") {
    proxy = &http_;
    if (*proxy && cgi_) {
      return lb::fail("refusing to use HTTP_PROXY value in CGI environment");
    }
  }
  if (proxy == nullptr || !*proxy) return std::string();
  const Authority a = authorityOf(target);
  if (!useProxy(a.hostname, a.port)) return std::string();
  return curlProxy(**proxy);
}

}  // namespace dataplane
