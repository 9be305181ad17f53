/*
 * Checks how toHAPServer turns a beServer endpoint into a dataplane::Server, and how
 * hapBackendName joins group, name and port. The table shows three rules. The backup and
 * send-proxy members are set only from their flags. The check, with fall, inter and rise, is
 * carried only for the exact lowercase type "tcp", with zero values left unset and negatives kept.
 * An unset address is written as "invalid IP".
 */
#include <gtest/gtest.h>

#include "be/watcher.hpp"

namespace {

// The parse result is dereferenced directly, so only address text that parses may be passed.
be::beServer endpoint(const std::string& address, int64_t port) {
  be::beServer s;
  s.Address = *lb::IPAddr::parse(address);
  s.Port = port;
  return s;
}

TEST(ToHAPServer, OnlyTheMembersTheEndpointAsksFor) {
  struct Case {
    std::string name;
    be::beServer in;
    dataplane::Server want;
  };
  be::beServer plain = endpoint("10.0.0.1", 8080);
  be::beServer flags = plain;
  flags.BackupEndpoint = flags.SendProxyHeader = true;
  be::beServer upperTCP = plain;
  upperTCP.HealthChecks = {.Type = {.Type = "TCP"}, .IntervalMilliseconds = 100, .Fall = 1, .Rise = 1};
  be::beServer tcpZeros = plain;
  tcpZeros.HealthChecks.Type.Type = "tcp";
  be::beServer tcpNegative = plain;
  tcpNegative.HealthChecks = {.Type = {.Type = "tcp"}, .IntervalMilliseconds = -5, .Fall = 3, .Rise = -1};
  const be::beServer unset{};

  const Case cases[] = {
      {"plain", plain, {.address = "10.0.0.1", .name = "s", .port = 8080}},
      {"flags", flags, {.backup = "enabled", .sendProxy = "enabled", .address = "10.0.0.1", .name = "s", .port = 8080}},
      {"TCP in capitals", upperTCP, {.address = "10.0.0.1", .name = "s", .port = 8080}},
      {"tcp with zeros", tcpZeros, {.check = "enabled", .address = "10.0.0.1", .name = "s", .port = 8080}},
      {"tcp with negatives",
       tcpNegative,
       {.check = "enabled", .fall = 3, .inter = -5, .rise = -1, .address = "10.0.0.1", .name = "s", .port = 8080}},
      {"nothing set", unset, {.address = "invalid IP", .name = "s", .port = 0}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(be::toHAPServer("s", c.in), c.want) << c.name;
  }
}

TEST(HapBackendName, FormatsThePortAnew) {
  EXPECT_EQ(be::hapBackendName("alpha", "web", 443), "alpha--web--443");
  // The port is printed with its sign, so -1 after the separator gives "---1", and an empty name
  // leaves "----" between group and port.
  EXPECT_EQ(be::hapBackendName("g", "n", -1), "g--n---1");
  EXPECT_EQ(be::hapBackendName("g", "", 0), "g----0");
}

}  // namespace
