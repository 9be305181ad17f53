#include "dataplane/url.hpp"

#include <gtest/gtest.h>

#include "util/quote.hpp"

namespace {

// The path of the base URL in wire form: kept as written while every byte may
// stand in an escaped path, otherwise decoded and escaped anew as a whole.
TEST(ParseURL, PathWireForm) {
  const std::pair<std::string, std::string> cases[] = {
      {"http://dp", ""},
      {"http://dp/", "/"},
      {"http://dp/api/", "/api/"},
      {"http://dp/a%2Fb/", "/a%2Fb/"},
      {"http://dp/a%41/", "/a%41/"},
      {"http://dp/a!$&'()*+,;=:@[]~/", "/a!$&'()*+,;=:@[]~/"},
      {"http://dp/a b/", "/a%20b/"},
      {"http://dp/a%41 b/", "/aA%20b/"},
      {"http://dp/a%2Fb c/", "/a/b%20c/"},
      {"http://dp/a%25 b/", "/a%25%20b/"},
      {"http://dp/(x) \xc3\xa9/", "/%28x%29%20%C3%A9/"},
      {"http://dp/a\"b", "/a%22b"},
  };
  for (const auto& [url, want] : cases) {
    const lb::Result<dataplane::URL> u = dataplane::parseURL(url);
    ASSERT_TRUE(u) << url << ": " << u.error().text();
    EXPECT_EQ(u->path, want) << url;
  }
}

// Every byte through both escapes: the unreserved characters stand as
// themselves, and in a path segment "$&+:=@" too; a space in a query becomes
// "+"; every other byte is escaped, in upper-case hexadecimal.
TEST(Escape, EveryByteOfQueryAndPathSegment) {
  const auto unreserved = [](unsigned char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
           std::string_view("-._~").find(static_cast<char>(c)) != std::string_view::npos;
  };
  const auto escaped = [](unsigned char c) {
    constexpr std::string_view hex = "0123456789ABCDEF";
    return std::string{'%', hex[c >> 4], hex[c & 15]};
  };
  for (unsigned c = 0; c < 256; ++c) {
    const auto b = static_cast<unsigned char>(c);
    const std::string one(1, static_cast<char>(b));
    const std::string query = unreserved(b) ? one : b == ' ' ? "+" : escaped(b);
    const bool inSegment =
        unreserved(b) || std::string_view("$&+:=@").find(static_cast<char>(b)) != std::string_view::npos;
    const std::string segment = inSegment ? one : escaped(b);
    // Between runs of plain bytes, which are copied whole.
    EXPECT_EQ(dataplane::queryEscape("ab" + one + "cd" + one), "ab" + query + "cd" + query) << c;
    EXPECT_EQ(dataplane::pathSegmentEscape("ab" + one + "cd" + one), "ab" + segment + "cd" + segment) << c;
  }
  EXPECT_EQ(dataplane::queryEscape(""), "");
}

}  // namespace

// The host and port of an authority, bracketed or not, refused with the
// conventional parser's own reasons ("" where it accepts the URL).
TEST(ParseURL, HostChecks) {
  const std::pair<std::string, std::string> cases[] = {
      // Escapes in a host name: only "%25" and bytes of 0x80 and above.
      {"http://exa%6dple.com/", R"(invalid URL escape "%6d")"},
      {"http://ex%C3%A4mple.com/", ""},
      {"http://a%25b/", ""},
      {"http://exa%zzmple/", R"(invalid URL escape "%zz")"},
      {"http://exa%6/", R"(invalid URL escape "%6")"},
      {"http://d p/", R"(invalid character " " in host name)"},
      {"http://a{b/", R"(invalid character "{" in host name)"},
      // The host is checked before the user information.
      {"http://a b@d e/", R"(invalid character " " in host name)"},
      // Within http and https only one ":" may stand in the host: the port's.
      {"http://a:1:2/", R"(invalid port ":1:2" after host)"},
      {"https://a:/", ""},
      {"socks5://a:1:2/", ""},
      // A bracketed host is checked like any other, its zone introduced by "%25".
      {"http://[fe80::1%eth0]:5555/", R"(invalid URL escape "%et")"},
      {"http://[fe80::1%25eth0]:5555/", ""},
      {"http://[::1%25%65th0]/", ""},
      {"http://[::1%25eth%20]/", ""},
      {"http://[::1%25eth%0A]/", R"(invalid URL escape "%0A")"},
      {"http://[::1%25eth%C3%A4]/", R"(invalid URL escape "%C3")"},
      {"http://[::%41]/", R"(invalid URL escape "%41")"},
      {"http://[::1 ]/", R"(invalid character " " in host name)"},
      {"http://[::1]x/", R"(invalid port "x" after host)"},
      {"http://[::1]:8x/", R"(invalid port ":8x" after host)"},
      {"http://[::1/", R"(missing ']' in host)"},
      // Only an IPv6 address may stand in brackets, and brackets only at the start.
      {"http://[::ffff:127.0.0.1]/", ""},
      {"http://[127.0.0.1]/", "invalid IP-literal"},
      {"http://a[::1]/", "invalid IP-literal"},
      {"http://[example.com]/", R"(invalid host: ParseAddr("example.com"): unexpected character (at "example.com"))"},
      {"http://[]/", R"(invalid host: ParseAddr(""): unable to parse IP)"},
      {"http://[%25eth0]/", R"(invalid host: ParseAddr("%eth0"): missing IPv6 address)"},
      {"http://[::1%25]/", R"(invalid host: ParseAddr("::1%"): zone must be a non-empty string)"},
      {"http://[::1]]/", R"(invalid host: ParseAddr("::1]"): unexpected character, want colon (at "]"))"},
      {"http://[1::2::3]/", R"(invalid host: ParseAddr("1::2::3"): multiple :: in address (at ":3"))"},
      {"http://[::12345]/",
       R"(invalid host: ParseAddr("::12345"): each group must have 4 or less digits (at "12345"))"},
      {"http://[1:2]/", R"(invalid host: ParseAddr("1:2"): address string too short)"},
      {"http://[1:2:3:4:5:6:7::8]/",
       R"(invalid host: ParseAddr("1:2:3:4:5:6:7::8"): the :: must expand to at least one field of zeros)"},
      {"http://[1:2:3.4.5.6]/",
       R"(invalid host: ParseAddr("1:2:3.4.5.6"): embedded IPv4 address must replace the final 2 fields of the address (at "3.4.5.6"))"},
      {"http://[::1.2.3.4.5]/", R"(invalid host: ParseAddr("::1.2.3.4.5"): IPv4 address too long)"},
      {"http://[::1.2..4]/",
       R"(invalid host: ParseAddr("::1.2..4"): IPv4 field must have at least one digit (at ".4"))"},
      {"http://[::1.02.3.4]/", R"(invalid host: ParseAddr("::1.02.3.4"): IPv4 field has octet with leading zero)"},
      {"http://[1:]/", R"(invalid host: ParseAddr("1:"): colon must be followed by more characters (at ":"))"},
      {"http://[::1.2.3.256]/", R"(invalid host: ParseAddr("::1.2.3.256"): IPv4 field has value >255)"},
      {"http://[::1.2.3]/", R"(invalid host: ParseAddr("::1.2.3"): IPv4 address too short)"},
      {"http://[::1.2.3.x]/", R"(invalid host: ParseAddr("::1.2.3.x"): unexpected character (at "x"))"},
      {"http://[::g]/",
       R"(invalid host: ParseAddr("::g"): each colon-separated field must have at least one digit (at "g"))"},
      {"http://[1:2:3:4:5:6:7:8:9]/",
       R"(invalid host: ParseAddr("1:2:3:4:5:6:7:8:9"): trailing garbage after address (at "9"))"},
      {"http://[::1:2:3:4:5:6:7:1.2.3.4]/",
       R"(invalid host: ParseAddr("::1:2:3:4:5:6:7:1.2.3.4"): too many hex fields to fit an embedded IPv4 at the end of the address (at "1.2.3.4"))"},
  };
  for (const auto& [url, want] : cases) {
    const lb::Result<dataplane::URL> u = dataplane::parseURL(url);
    const std::string got = u ? "" : u.error().text();
    EXPECT_EQ(got, want.empty() ? "" : "parse " + lb::quote(url) + ": " + want) << url;
  }
  // The reason hides the part of the password that the host took.
  const lb::Result<dataplane::URL> u = dataplane::parseURL("http://u:p@[a:b]/x@y");
  ASSERT_FALSE(u);
  EXPECT_EQ(u.error().text(),
            R"(parse "http://u:xxxxx@y": invalid host: ParseAddr("xxxxx"): address string too short)");
}
