#include "util/ip_text.hpp"

#include <gtest/gtest.h>

#include <string>

namespace {

using lb::IPTextFault;
using lb::IPZone;

// What the readers that differ only in zones make of a text: the address
// documents and URL hosts take a zone, the proxy rules do not.
TEST(IPText, ZonesTakenOnlyWhereAllowed) {
  const auto allowed = lb::readIPText("fe80::1%eth0", IPZone::allowed);
  ASSERT_TRUE(allowed);
  EXPECT_FALSE(allowed->is4);
  EXPECT_EQ(allowed->zone, "eth0");
  EXPECT_EQ(allowed->bytes[0], 0xfe);
  EXPECT_EQ(allowed->bytes[15], 1);

  const auto refused = lb::readIPText("fe80::1%eth0", IPZone::refused);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().fault, IPTextFault::zoneRefused);
  EXPECT_EQ(refused.error().at, 7U);

  // Without a zone, both read the same; a '%' in an IPv4 text is a stray byte to both.
  for (const IPZone zone : {IPZone::allowed, IPZone::refused}) {
    const auto v6 = lb::readIPText("::ffff:10.0.0.1", zone);
    ASSERT_TRUE(v6);
    EXPECT_FALSE(v6->is4);
    EXPECT_EQ(v6->bytes[10], 0xff);
    EXPECT_EQ(v6->bytes[12], 10);
    EXPECT_EQ(v6->bytes[15], 1);
    const auto v4 = lb::readIPText("1.2.3.4%eth0", zone);
    ASSERT_FALSE(v4);
    EXPECT_EQ(v4.error().fault, IPTextFault::v4UnexpectedByte);
    EXPECT_EQ(v4.error().at, 7U);
  }
}

// Where the grammar stops, which the URL reader quotes: in the whole text,
// also for a fault inside an embedded IPv4 tail.
TEST(IPText, WhereItStops) {
  constexpr size_t kNowhere = std::string::npos;
  struct Case {
    std::string in;
    IPTextFault fault;
    size_t at;
  };
  const Case cases[] = {
      {"", IPTextFault::noFamily, kNowhere},
      {"1.2.3.x", IPTextFault::v4UnexpectedByte, 6},
      {"1.2..4", IPTextFault::v4EmptyField, 4},
      {"1.2.3.256", IPTextFault::v4Above255, kNowhere},
      {"::1.2..4", IPTextFault::v4EmptyField, 6},
      {"1:2:3:4:5:6::1.2.3.x", IPTextFault::v4UnexpectedByte, 19},
      {"::12345", IPTextFault::v6GroupTooLong, 2},
      {"1::2::3", IPTextFault::v6SecondEllipsis, 5},
      {"1:2:3:4:5:6:7:8:9", IPTextFault::v6TooManyGroups, 16},
      {"1:2:3.4.5.6", IPTextFault::v6MisplacedV4, 4},
      {"1:", IPTextFault::v6EndsInColon, 1},
      {"1:2", IPTextFault::v6TooFewGroups, kNowhere},
  };
  for (const Case& c : cases) {
    const auto r = lb::readIPText(c.in, IPZone::allowed);
    ASSERT_FALSE(r) << c.in;
    EXPECT_EQ(r.error().fault, c.fault) << c.in;
    EXPECT_EQ(r.error().at, c.at) << c.in;
  }
}

}  // namespace
