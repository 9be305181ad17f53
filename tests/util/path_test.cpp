/*
 * Table tests for lb::pathJoin and lb::pathClean, each case an input and the exact string
 * expected. In the joining cases, empty elements are skipped, repeated slashes are merged and "."
 * is dropped. A ".." cancels the element before it, is kept when no relative element is left to
 * cancel, and is dropped at the root. Percent escapes are left as they are. The cleaning cases pin
 * the same rules on a single path.
 */
#include "util/path.hpp"

#include <gtest/gtest.h>

namespace {

TEST(PathJoin, Table) {
  struct Case {
    std::initializer_list<std::string_view> elems;
    std::string want;
  };
  // Only empty elements, or none at all, join to "" rather than the "." that pathClean gives for
  // ""; elements that cancel out, such as "a" and "..", still give ".".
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
      // Unusual but valid elements.
      {{"/", ".."}, "/"},
      {{"/..", "a"}, "/a"},
      {{"//", "a//", "//b//"}, "/a/b"},
      {{"", "", "a", ""}, "a"},
      {{"a", "", "..", "b"}, "b"},
      {{"."}, "."},
      {{".", ""}, "."},
      {{"./", "./"}, "."},
      {{"..", ".."}, "../.."},
      {{"../a/..", "b"}, "../b"},
      {{"a/b/../../..", "c"}, "../c"},
      {{"...", "..a", "a.."}, ".../..a/a.."},
      {{"/x/config", "web", "..", "status"}, "/x/config/status"},
      {{"/x/config", "web", ".", "status"}, "/x/config/web/status"},
      {{"/.a", "..b", "c."}, "/.a/..b/c."},
      {{"/a", "."}, "/a"},
      {{"/", "/v3/services"}, "/v3/services"},
      {{"/", "//a", "/"}, "/a"},
      {{"a/", "/", "/b"}, "a/b"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(lb::pathJoin(c.elems), c.want);
  }
}

// Paths already clean come back as they are; the others are cleaned.
TEST(PathClean, Table) {
  // An empty path cleans to "." and a path of only slashes to "/"; a ".." above the root is
  // dropped, while a ".." above a relative start is kept.
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"", "."},
      {"/", "/"},
      {"//", "/"},
      {"/..", "/"},
      {"/../..", "/"},
      {"..", ".."},
      {"./..", ".."},
      {"a/../..", ".."},
      {"a/", "a"},
      {"a//b///", "a/b"},
      {"/./a", "/a"},
      {"/a/./b/.", "/a/b"},
      {"a/b/..", "a"},
      {"/a/b/../../..", "/"},
      {"../../a/..", "../.."},
      {"a", "a"},
      {"/a/b", "/a/b"},
      {"/a/b/", "/a/b"},
      {"//a", "/a"},
      {"a/./b", "a/b"},
      {"/a/../b", "/b"},
      {"..", ".."},
      {"../..", "../.."},
      {".", "."},
      {"./", "."},
      {"/...", "/..."},
      {"a/..", "."},
      // Long enough for the slashes to be found eight bytes at a time.
      {"/v3/services/haproxy/configuration/backends/web--a--80/servers/s1",
       "/v3/services/haproxy/configuration/backends/web--a--80/servers/s1"},
      {"/services/haproxy/.hidden/..x/x..", "/services/haproxy/.hidden/..x/x.."},
      {"/services/haproxy/./x", "/services/haproxy/x"},
      {"/services/haproxy//x", "/services/haproxy/x"},
      {"/services/haproxy/configuration/..", "/services/haproxy"},
      {"/services/../haproxy/configuration", "/haproxy/configuration"},
      {"services/haproxy/configuration/.", "services/haproxy/configuration"},
      {"../services/haproxy", "../services/haproxy"},
  };
  // The input is streamed into the failure message so that a failing case can be told apart from
  // the others.
  for (const auto& [path, want] : cases) {
    EXPECT_EQ(lb::pathClean(path), want) << path;
  }
}

}  // namespace
