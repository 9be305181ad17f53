#pragma once
// Which proxy, if any, carries a request: the rules of the proxy variables
// that ProxySelection.* and ProxiedRequests.* (tests/dataplane/proxy_test.cpp)
// pin, decided per request URL (each hop of a redirect anew).
//
// HTTP_PROXY or http_proxy for http URLs, HTTPS_PROXY or https_proxy for
// https URLs (the upper-case name first; an empty value counts as unset);
// ALL_PROXY is not read. NO_PROXY or no_proxy lists, comma-separated, host
// names (matching the name and its subdomains), domain suffixes (".example"
// or "*.example"), IP addresses, CIDR blocks, or "*" for every host, each
// optionally with ":port". localhost and loopback addresses never use a
// proxy. A proxy value without scheme means http://; one that does not parse
// means no proxy. With REQUEST_METHOD set (a CGI environment, where
// HTTP_PROXY may come from a request header) an http request refuses to use
// the http proxy.

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "dataplane/url.hpp"
#include "util/error.hpp"

namespace dataplane {

class ProxyConfig {
 public:
  // Looks up an environment variable; nullptr when it is unset.
  using Getenv = std::function<const char*(const char*)>;

  // Reads the variables once; the Data Plane client calls it when it is made.
  static ProxyConfig fromEnvironment(const Getenv& getenv);

  // The proxy for a request to target in libcurl's form ("http://host:port",
  // with user information when the variable has it), or "" for a direct
  // connection.
  lb::Result<std::string> proxyFor(const URL& target) const;

 private:
  struct IP {
    std::array<uint8_t, 16> bytes{};  // IPv4 as IPv4-mapped IPv6
    bool v4 = false;                  // IPv4, or IPv4-mapped IPv6
  };
  struct Rule {
    enum class Kind { cidr, ip, domain } kind;
    IP ip{};
    int bits = 0;            // cidr: prefix length over the family's bytes
    std::string domain{};    // domain: ".example.com"
    bool matchHost = false;  // domain: also the name without the dot
    std::string port{};      // empty: any port
  };

  static std::optional<IP> parseIP(std::string_view s);
  static std::optional<Rule> parseCIDR(std::string_view s);
  void addNoProxy(std::string_view list);
  bool useProxy(const std::string& host, const std::string& port) const;

  std::optional<URL> http_;
  std::optional<URL> https_;
  bool cgi_ = false;
  bool noProxyAll_ = false;
  std::vector<Rule> rules_;
};

}  // namespace dataplane
