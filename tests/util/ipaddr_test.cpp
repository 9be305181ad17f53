/*
 * Tests lb::IPAddr: the empty value, the text form of accepted addresses, family and zone queries,
 * and rejected texts with the reason each gives. Each accepted text is parsed, written back
 * through string() and marshalText(), and parsed again to check the second value equals the first.
 */
#include "util/ipaddr.hpp"

#include <gtest/gtest.h>

namespace {

// An empty text parses to the default, invalid address instead of failing. string() names it
// invalid, while marshalText() gives empty text.
TEST(IPAddr, EmptyValue) {
  const auto a = lb::IPAddr::parse("");
  ASSERT_TRUE(a);
  EXPECT_FALSE(a->isValid());
  EXPECT_EQ(a->string(), "invalid IP");
  EXPECT_EQ(a->marshalText(), "");
  EXPECT_EQ(*a, lb::IPAddr());
}

// Accepted texts and the text each is written back as.
TEST(IPAddr, ParseAndFormat) {
  struct Case {
    std::string in;
    std::string want;
  };
  // The written form uses lower-case hex with leading zeros dropped and shortens a run of two or
  // more zero groups to "::". Example: 2001:0:0:1:0:0:0:1 has runs of two and three zero groups,
  // and only the run of three is shortened. A ::ffff: prefix keeps a dotted tail, other embedded
  // IPv4 becomes hex groups, and zones keep their case.
  const Case cases[] = {
      {"1.2.3.4", "1.2.3.4"},
      {"0.0.0.0", "0.0.0.0"},
      {"255.255.255.255", "255.255.255.255"},
      {"10.0.0.10", "10.0.0.10"},
      {"::", "::"},
      {"0:0:0:0:0:0:0:0", "::"},
      {"::1", "::1"},
      {"1::", "1::"},
      {"2001:DB8:0:0:0:0:0:1", "2001:db8::1"},
      {"2001:0db8:0000:0000:0000:ff00:0042:8329", "2001:db8::ff00:42:8329"},
      {"2001:db8:0:1:1:1:1:1", "2001:db8:0:1:1:1:1:1"},  // a single zero group stays
      {"2001:0:0:1:0:0:0:1", "2001:0:0:1::1"},           // the longest run
      {"2001:db8:0:0:1:0:0:1", "2001:db8::1:0:0:1"},     // the first of equal runs
      {"1:2:3:4:5:6:7::", "1:2:3:4:5:6:7:0"},            // "::" for one group
      {"::2:3:4:5:6:7:8", "0:2:3:4:5:6:7:8"},
      {"0001:02:3::", "1:2:3::"},
      {"ABCD:EF01::", "abcd:ef01::"},
      {"::ffff:1.2.3.4", "::ffff:1.2.3.4"},
      {"::FFFF:0102:0304", "::ffff:1.2.3.4"},
      {"0:0:0:0:0:ffff:10.0.0.1", "::ffff:10.0.0.1"},
      {"::1.2.3.4", "::102:304"},  // IPv4-compatible: no dotted tail
      {"::102:304", "::102:304"},
      {"1:2:3:4:5:6:1.2.3.4", "1:2:3:4:5:6:102:304"},
      {"64:ff9b::1.2.3.4", "64:ff9b::102:304"},
      {"::ffff:0:1.2.3.4", "::ffff:0:102:304"},
      {"fe80::1%eth0", "fe80::1%eth0"},
      {"FE80::0001%Eth0", "fe80::1%Eth0"},
      {"fe80::1%a%b", "fe80::1%a%b"},
      {"::ffff:1.2.3.4%eth0", "::ffff:1.2.3.4%eth0"},
      {"::%1", "::%1"},
  };
  for (const Case& c : cases) {
    const auto a = lb::IPAddr::parse(c.in);
    ASSERT_TRUE(a) << c.in << ": " << a.error().text();
    EXPECT_EQ(a->string(), c.want) << c.in;
    EXPECT_EQ(a->marshalText(), c.want) << c.in;
    // Parsing the written form again must give an equal value, zone included.
    const auto again = lb::IPAddr::parse(a->string());
    ASSERT_TRUE(again) << c.want;
    EXPECT_EQ(*again, *a) << c.want;
  }
}

TEST(IPAddr, Families) {
  const auto v4 = lb::IPAddr::parse("1.2.3.4");
  const auto mapped = lb::IPAddr::parse("::ffff:1.2.3.4");
  const auto zoned = lb::IPAddr::parse("fe80::1%eth0");
  ASSERT_TRUE(v4 && mapped && zoned);
  EXPECT_TRUE(v4->is4());
  EXPECT_TRUE(mapped->is6());  // a mapped address stays IPv6
  EXPECT_NE(*v4, *mapped);
  EXPECT_EQ(zoned->zone(), "eth0");
  EXPECT_TRUE(v4->zone().empty());
}

TEST(IPAddr, Rejects) {
  // Refused: leading zeros, fields above 255 or missing, spaces, brackets, hex prefixes, a zone on
  // IPv4 or an empty zone, groups over four digits, wrong group counts, and "::" misplaced,
  // repeated or standing for no group.
  const char* const cases[] = {
      "10.0.0.01",
      "01.2.3.4",
      "00.1.2.3",
      "256.0.0.1",
      "1.2.3.1000",
      "1.2.3",
      "1.2.3.4.5",
      "1.2.3.",
      ".1.2.3",
      "1..2.3",
      "1.2.3.4%eth0",
      "0x1.2.3.4",
      " 1.2.3.4",
      "1.2.3.4 ",
      "1.2.3.-4",
      "abc",
      "1234",
      "%eth0",
      "fe80::1%",
      ":",
      ":::",
      "1:::2",
      "1::2::3",
      ":1::2",
      "1::2:",
      "12345::",
      "00001::",
      "1:2:3:4:5:6:7",
      "1:2:3:4:5:6:7:8:9",
      "1:2:3:4:5:6:7:8::",
      "::1:2:3:4:5:6:7:8",
      "1:2:3:4:5:6:7:1.2.3.4",
      "::ffff:1.2.3.04",
      "::ffff:1.2.3",
      "::1.2.3.4:5",
      "1.2.3.4::",
      "g::1",
      "[::1]",
      "::-1",
      "::1 ",
  };
  for (const char* in : cases) {
    const auto a = lb::IPAddr::parse(in);
    // a->string() is streamed only if parsing wrongly succeeded, so it is never called on a failed
    // result.
    EXPECT_FALSE(a) << in << " parsed as " << a->string();
    if (!a) {
      // The error text must quote the input, so a reader can tell which text failed.
      EXPECT_NE(a.error().text().find(in), std::string::npos) << a.error().text();
    }
  }
}

// The reason after the quoted text, one per way the grammar refuses a text.
TEST(IPAddr, RejectionReasons) {
  struct Case {
    std::string in;
    std::string reason;
  };
  // Example: "1:2:3:4:5:6:7::8" already has eight explicit groups, so its "::" would stand for
  // none.
  const Case cases[] = {
      {"abc", "neither an IPv4 nor an IPv6 address"},
      {"%eth0", "zone without an IPv6 address"},
      {"fe80::1%", "empty zone"},
      {"01.2.3.4", "IPv4 field has a leading zero"},
      {"256.0.0.1", "IPv4 field has a value above 255"},
      {"1..2.3", "IPv4 field must have at least one digit"},
      {"1.2.3.4.5", "IPv4 address has more than four fields"},
      {"1.2.3.4%eth0", "unexpected character in IPv4 address"},
      {"1.2.3", "IPv4 address has fewer than four fields"},
      {"12345::", "IPv6 group has more than four hex digits"},
      {"::g", "IPv6 group must have at least one hex digit"},
      {"1:2:3.4.5.6", "embedded IPv4 address must replace the last two groups"},
      {"::1:2:3:4:5:6:7:1.2.3.4", "no room for an embedded IPv4 address"},
      {"::1]", "unexpected character in IPv6 address"},
      {"1::2:", "IPv6 address ends in a single colon"},
      {"1::2::3", "IPv6 address has more than one \"::\""},
      {"1:2:3:4:5:6:7:8:9", "IPv6 address has too many groups"},
      {"1:2", "IPv6 address has too few groups"},
      {"1:2:3:4:5:6:7::8", "\"::\" must stand for at least one zero group"},
      {"::ffff:1.2.3.04", "IPv4 field has a leading zero"},  // the tail's own reason
  };
  for (const Case& c : cases) {
    const auto a = lb::IPAddr::parse(c.in);
    ASSERT_FALSE(a) << c.in;
    // Every message has the fixed form: invalid IP address, the input in double quotes, a colon,
    // then the reason.
    EXPECT_EQ(a.error().text(), "invalid IP address \"" + c.in + "\": " + c.reason);
  }
}

}  // namespace
