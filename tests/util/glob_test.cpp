#include "util/glob.hpp"

#include <gtest/gtest.h>

namespace {

// Bad means the call must fail with the pattern error rather than return false.
enum Want { No, Yes, Bad };

struct Case {
  std::string_view pattern;
  std::string_view name;
  Want want;
};

// The ASSERTs return from this helper, so the first case whose success or failure differs stops
// the rest of that table.
void expectCases(std::initializer_list<Case> cases) {
  for (const Case& c : cases) {
    const lb::Result<bool> got = lb::pathMatch(c.pattern, c.name);
    if (c.want == Bad) {
      ASSERT_FALSE(got.has_value()) << c.pattern << " ~ " << c.name;
      EXPECT_EQ(got.error().text(), "syntax error in pattern");
      // is() ties the failure to the shared errBadPattern() error, not to its text alone.
      EXPECT_TRUE(got.error().is(lb::errBadPattern()));
    } else {
      // got.error() is streamed only when the assertion fails, that is, when got holds an error.
      ASSERT_TRUE(got.has_value()) << c.pattern << " ~ " << c.name << ": " << got.error().text();
      EXPECT_EQ(*got, c.want == Yes) << c.pattern << " ~ " << c.name;
    }
  }
}

// '*' and '?' never match '/', so "a*b" refuses "a/b". '?' takes one whole UTF-8 sequence, or a
// single byte that is not valid UTF-8. A three-byte character therefore matches one '?' but not
// three.
TEST(PathMatch, Wildcards) {
  expectCases({
      {"abc", "abc", Yes},
      {"abc", "abcd", No},
      {"", "", Yes},
      {"", "a", No},
      {"*", "abc", Yes},
      {"*", "", Yes},
      {"*", "a/b", No},
      {"*c", "abc", Yes},
      {"a*", "a", Yes},
      {"a*", "ab/c", No},
      {"a*/b", "abc/b", Yes},
      {"a*/b", "a/c/b", No},
      {"*x", "xxx", Yes},
      {"a**b", "axxb", Yes},
      {"a*b*c*d*e*/f", "axbxcxdxe/f", Yes},
      {"a*b*c*d*e*/f", "axbxcxdxexxx/f", Yes},
      {"a*b*c*d*e*/f", "axbxcxdxe/xxx/f", No},
      {"a*b*c*d*e*/f", "axbxcxdxexxx/fff", No},
      {"a*b?c*x", "abxbbxdbxebxczzx", Yes},
      {"a*b?c*x", "abxbbxdbxebxczzy", No},
      {"a?b", "a/b", No},
      {"a*b", "a/b", No},
      {"a?b",
       "a\xe2\x98\xba"
       "b",
       Yes},  // one rune, three bytes
      {"a???b",
       "a\xe2\x98\xba"
       "b",
       No},
      {"a?b",
       "a\xff"
       "b",
       Yes},  // an invalid byte counts as one character
  });
}

// A class is [set] or [^set], with lo-hi ranges and backslash escapes. '-' and ']' must be escaped
// to be literal inside a class, while ']' outside a class is ordinary. Example: [x\-] holds 'x'
// and '-', so "z" fails.
TEST(PathMatch, ClassesAndEscapes) {
  expectCases({
      {"ab[c]", "abc", Yes},
      {"ab[b-d]", "abc", Yes},
      {"ab[e-g]", "abc", No},
      {"ab[^c]", "abc", No},
      {"ab[^b-d]", "abc", No},
      {"ab[^e-g]", "abc", Yes},
      {"a[^a]b",
       "a\xe2\x98\xba"
       "b",
       Yes},
      {"a[^a][^a][^a]b",
       "a\xe2\x98\xba"
       "b",
       No},
      {"[a-\xce\xb6]*", "\xce\xb1", Yes},
      {"*[a-\xce\xb6]", "A", No},
      {"[*]", "*", Yes},
      {"[/]", "/", Yes},  // a class is not kept from "/"
      {"[\\]a]", "]", Yes},
      {"[\\-]", "-", Yes},
      {"[x\\-]", "-", Yes},
      {"[x\\-]", "z", No},
      {"[\\-x]", "x", Yes},
      {"a\\*b", "a*b", Yes},
      {"a\\*b", "ab", No},
      {"a\\?b", "axb", No},
      {"\\a", "a", Yes},
      {"]", "]", Yes},
  });
}

// Malformed anywhere, whether or not matching would get that far.
TEST(PathMatch, MalformedPatterns) {
  // The whole pattern is checked. "a[" fails against "x" although the first byte already
  // mismatches, and "*[" fails on the empty name that "*" alone matches.
  expectCases({
      {"[]a]", "]", Bad},
      {"[-]", "-", Bad},
      {"[x-]", "x", Bad},
      {"[-x]", "x", Bad},
      {"[a-b-c]", "a", Bad},
      {"[^]", "a", Bad},
      {"[", "a", Bad},
      {"[^", "a", Bad},
      {"[^bc", "a", Bad},
      {"[a", "a", Bad},
      {"[a\\", "a", Bad},
      {"[\xff]", "a", Bad},
      {"\\", "a", Bad},
      {"a\\", "a", Bad},
      {"a[", "a", Bad},
      {"a[", "ab", Bad},
      {"a[", "x", Bad},
      {"a/b[", "x", Bad},
      {"x*[", "abc", Bad},
      {"*", "", Yes},
      {"*[", "", Bad},
      {"/x[/config/*/*/spec", "/other/key", Bad},
      {"/x/config/*/*/spec\\", "/x/config/web/a1/spec", Bad},
  });
}

// The spec watcher's key filter: R/*/*/spec under R = /x/config.
TEST(PathMatch, SpecKeys) {
  // '*' may match an empty segment, so "config//a1/spec" passes, but the number of segments must
  // agree exactly. A '.' in the pattern is literal, so a name with another byte there fails.
  expectCases({
      {"/x/config/*/*/spec", "/x/config/web/a1/spec", Yes},
      {"/x/config/*/*/spec", "/x/config//a1/spec", Yes},
      {"/x/config/*/*/spec", "/x/config/web//spec", Yes},
      {"/x/config/*/*/spec", "/x/config/web/a1/status", No},
      {"/x/config/*/*/spec", "/x/config/web/spec", No},
      {"/x/config/*/*/spec", "/x/config/web/a1/b/spec", No},
      {"/x/config/*/*/spec", "/x/configuration/web/a1/spec", No},
      {"/x/config/*/*/spec", "/x/config/web/a1/spec/", No},
      {"/lb.example.net/config/*/*/spec", "/lbxexample.net/config/web/a1/spec", No},
      {"/l?/config/*/*/spec", "/lb/config/web/a1/spec", Yes},
  });
}

}  // namespace
