/*
 * Checks lb::parseInt64 against a table that pairs each input with the value it must yield or the
 * exact error text. The table covers signs, leading zeros, both ends of the int64 range, spaces,
 * separators and non-ASCII bytes, and which error wins when an input both overflows and has a bad
 * byte.
 */
#include "util/decimal.hpp"

#include <gtest/gtest.h>

#include <limits>
#include <variant>

namespace {

TEST(ParseInt64, Table) {
  using Want = std::variant<int64_t, std::string>;  // the value, or the error text
  // Every error text quotes the input as given and ends with either "invalid syntax" or "value out
  // of range". A leading '+' or '-' counts only once, so "+-1" fails.
  const std::pair<std::string, Want> cases[] = {
      {"80", int64_t{80}},
      {"080", int64_t{80}},
      {"+80", int64_t{80}},
      {"-1", int64_t{-1}},
      {"0", int64_t{0}},
      {"-0", int64_t{0}},
      {"70000", int64_t{70000}},
      {"00000000000000000000000000080", int64_t{80}},
      {"9223372036854775807", std::numeric_limits<int64_t>::max()},
      {"-9223372036854775808", std::numeric_limits<int64_t>::min()},
      {"", R"(parsing "": invalid syntax)"},
      {"+", R"(parsing "+": invalid syntax)"},
      {"-", R"(parsing "-": invalid syntax)"},
      {"+-1", R"(parsing "+-1": invalid syntax)"},
      {" 80", R"(parsing " 80": invalid syntax)"},
      {"80 ", R"(parsing "80 ": invalid syntax)"},
      {"8_0", R"(parsing "8_0": invalid syntax)"},
      {"0x50", R"(parsing "0x50": invalid syntax)"},
      {"8o", R"(parsing "8o": invalid syntax)"},
      {"\xd9\xa8", "parsing \"\xd9\xa8\": invalid syntax"},  // ARABIC-INDIC DIGIT EIGHT
      {"8\xff", R"(parsing "8\xff": invalid syntax)"},
      // Past the signed range but within 64 unsigned bits: the scan ends first.
      {"9223372036854775808", R"(parsing "9223372036854775808": value out of range)"},
      {"-9223372036854775809", R"(parsing "-9223372036854775809": value out of range)"},
      {"18446744073709551615", R"(parsing "18446744073709551615": value out of range)"},
      {"9223372036854775808x", R"(parsing "9223372036854775808x": invalid syntax)"},
      {"18446744073709551615x", R"(parsing "18446744073709551615x": invalid syntax)"},
      // The unsigned accumulator overflows before the bad byte is reached.
      {"18446744073709551616", R"(parsing "18446744073709551616": value out of range)"},
      {"99999999999999999999x", R"(parsing "99999999999999999999x": value out of range)"},
      {"-99999999999999999999x", R"(parsing "-99999999999999999999x": value out of range)"},
      {"x99999999999999999999", R"(parsing "x99999999999999999999": invalid syntax)"},
  };
  // SCOPED_TRACE attaches the input to every failure in this iteration, since each case reports
  // from the same source lines.
  for (const auto& [in, want] : cases) {
    SCOPED_TRACE(in);
    const lb::Result<int64_t> got = lb::parseInt64(in);
    // A Want that holds an int64_t requires success with that value. A string requires failure
    // with exactly that text.
    if (const int64_t* n = std::get_if<int64_t>(&want)) {
      // got.error() is streamed only when the assertion fails, that is, when got holds an error.
      ASSERT_TRUE(got) << got.error().text();
      EXPECT_EQ(*got, *n);
    } else {
      // *got is streamed only when parsing wrongly succeeded, so a value is there to print.
      ASSERT_FALSE(got) << *got;
      EXPECT_EQ(got.error().text(), std::get<std::string>(want));
    }
  }
}

}  // namespace
