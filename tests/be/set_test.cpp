#include "set.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>

namespace {

std::vector<std::string> sorted(std::vector<std::string> v) {
  std::sort(v.begin(), v.end());
  return v;
}

TEST(Set, Members) {
  set<std::string> s = newSet<std::string>({"a", "b", "a"});
  EXPECT_EQ(s.size(), 2u);
  EXPECT_TRUE(s.has("a"));
  EXPECT_FALSE(s.has("c"));
  s.add("c");
  s.remove("a");
  s.remove("zz");
  EXPECT_EQ(sorted(s.slice()), (std::vector<std::string>{"b", "c"}));
  s.remove("b");
  s.remove("c");
  EXPECT_TRUE(s.empty());
  EXPECT_TRUE(newSet<std::string>({}).empty());
}

TEST(Set, DifferenceAndIntersectLeaveInputs) {
  const set<std::string> spec = newSet<std::string>({"a", "b", "c"});
  const set<std::string> cur = newSet<std::string>({"b", "c", "d"});
  EXPECT_EQ(sorted(setDifference(spec, cur).slice()), (std::vector<std::string>{"a"}));
  EXPECT_EQ(sorted(setDifference(cur, spec).slice()), (std::vector<std::string>{"d"}));
  EXPECT_EQ(sorted(setIntersect(cur, spec).slice()), (std::vector<std::string>{"b", "c"}));
  EXPECT_TRUE(setIntersect(spec, newSet<std::string>({})).empty());
  EXPECT_EQ(sorted(spec.slice()), (std::vector<std::string>{"a", "b", "c"}));
  EXPECT_EQ(sorted(cur.slice()), (std::vector<std::string>{"b", "c", "d"}));
}

}  // namespace
