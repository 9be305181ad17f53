#include "dataplane/url.hpp"

#include <gtest/gtest.h>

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

}  // namespace
