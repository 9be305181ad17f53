#include "util/path.hpp"

#include <gtest/gtest.h>

namespace {

TEST(PathJoin, Table) {
  struct Case {
    std::initializer_list<std::string_view> elems;
    std::string want;
  };
  const Case cases[] = {
      {{"/x/", "config"}, "/x/config"},
      {{"/x", "config"}, "/x/config"},
      {{"x/", "config"}, "x/config"},
      {{"", "config"}, "config"},
      {{"", "/acls/www/blocklist"}, "/acls/www/blocklist"},
      {{"/lb.example.net/", "/acls/www/blocklist"}, "/lb.example.net/acls/www/blocklist"},
      {{"/x/config", "web", "", "status"}, "/x/config/web/status"},
      {{"", ""}, ""},
      {{}, ""},
      {{"/"}, "/"},
      {{"a//b", "./c/"}, "a/b/c"},
      {{"/a", "../..", "b"}, "/b"},
      {{"..", "a"}, "../a"},
      {{"a", "..", ".."}, ".."},
      {{"a", ".."}, "."},
      {{"/v3/services", "a%2Fb"}, "/v3/services/a%2Fb"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(lb::pathJoin(c.elems), c.want);
  }
}

}  // namespace
