#include "util/json_string.hpp"

#include <gtest/gtest.h>

#include <string>

namespace lb {
namespace {

// Plain runs are copied eight bytes at a time, so each byte that needs an
// escape is tried at every offset within a word and in the short tail.
TEST(JSONEscaped, EscapesEachByteThatNeedsItWhereverItStands) {
  const struct {
    std::string in;
    std::string want;
  } needs[] = {
      {"\"", "\\\""},   {"\\", "\\\\"},           {"\n", "\\n"},       {"\x01", "\\u0001"},
      {"\x7f", "\x7f"}, {"\xc3\xa9", "\xc3\xa9"}, {"\xff", "\\ufffd"}, {"<&>", "<&>"},
  };
  for (const auto& n : needs) {
    for (size_t at = 0; at <= 17; ++at) {
      const std::string before(at, 'a'), after(17 - at, 'b');
      std::string out = "[";
      appendJSONEscaped(out, before + n.in + after);
      EXPECT_EQ(out, "[" + before + n.want + after) << "at " << at;
    }
  }
  std::string html;
  appendJSONEscaped(html, "0123456789<&>\u2028", JSONEscape::htmlSafe);
  EXPECT_EQ(html, "0123456789\\u003c\\u0026\\u003e\\u2028");
}

}  // namespace
}  // namespace lb
