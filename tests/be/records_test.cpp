/*
 * Exercises the record codecs. decodeSpecs reads a spec document: a map from port keys to optional
 * lbSpec entries, whose Endpoints map holds optional beServer values. decodeStatus and
 * encodeStatus read and write an lbStatus, and keyElems and statusKey split and build store keys.
 * Member names match under Unicode case folding, repeated members follow fixed merge rules, nulls
 * leave fields empty, and every rejection carries a dotted path to the bad value. Documents are
 * read with simdjson first and a tolerant reader behind it, switched by lb::json::setFallbackOnly,
 * and both must give the same result.
 */
#include "be/records.hpp"

#include <gtest/gtest.h>

#include <string>
#include "util/json_document.hpp"

namespace {

using be::decodeSpecs;
using be::decodeStatus;
using be::encodeStatus;
using be::lbSpecs;

// Takes value() of the parse, so this helper is used only for literals the test expects to be
// valid addresses.
lb::IPAddr addr(std::string_view text) { return lb::IPAddr::parse(text).value(); }

// The one endpoint "s1" of port "80"; fails the test when it is not there.
const be::beServer& endpoint(const lbSpecs& specs) {
  // A static default is returned when the entry is missing, so the caller always gets a live
  // reference. EXPECT_TRUE is used because gtest's ASSERT macros only work in functions returning
  // void.
  static const be::beServer none;
  const auto port = specs.find("80");
  EXPECT_TRUE(port != specs.end() && port->second) << "no port 80";
  if (port == specs.end() || !port->second) return none;
  const auto ep = port->second->Endpoints.find("s1");
  EXPECT_TRUE(ep != port->second->Endpoints.end() && ep->second) << "no endpoint s1";
  if (ep == port->second->Endpoints.end() || !ep->second) return none;
  return *ep->second;
}

// A spec document with one port 80 holding endpoint s1 = `server`.
std::string withServer(std::string_view server) {
  // For example, withServer("{}") yields {"80":{"endpoints":{"s1":{}}}}.
  return std::string(R"({"80":{"endpoints":{"s1":)") + std::string(server) + "}}}";
}

// A key names a group and a name only when it ends in exactly "/spec" or "/status" and has at
// least two segments before that suffix; anything earlier is ignored. The suffix is case-sensitive
// and may not have a trailing slash. Empty segments count, so "a//spec" gives group "a" with an
// empty name.
TEST(KeyElems, Table) {
  struct Case {
    std::string key, group, name;
  };
  const Case cases[] = {
      {"/x/config/web/a1/spec", "web", "a1"},
      {"/x/config/web/a1/status", "web", "a1"},
      {"web/a1/spec", "web", "a1"},
      {"/web/a1/spec", "web", "a1"},
      {"a1/spec", "", ""},
      {"spec", "", ""},
      {"/spec", "", ""},
      {"", "", ""},
      {"/x/config/web/a1/specs", "", ""},
      {"/x/config/web/a1/Spec", "", ""},
      {"/x/config/web/a1/spec/", "", ""},
      {"a//spec", "a", ""},
      {"//spec", "", ""},
      {"/other/prefix/g/n/status", "g", "n"},
  };
  for (const Case& c : cases) {
    const be::keyElements e = be::keyElems(c.key);
    EXPECT_EQ(e.group, c.group) << c.key;
    EXPECT_EQ(e.name, c.name) << c.key;
  }
}

// Segments are joined with one slash each. An empty name is left out rather than leaving "//", a
// trailing slash on the prefix is not doubled, and no leading slash is added.
TEST(StatusKey, PathJoined) {
  EXPECT_EQ(be::statusKey("/x/config", "web", "a1"), "/x/config/web/a1/status");
  EXPECT_EQ(be::statusKey("/x/config", "web", ""), "/x/config/web/status");
  EXPECT_EQ(be::statusKey("x/config/", "g", "n"), "x/config/g/n/status");
}

// Inside healthChecks.type the members are spelled "Type" and "Port". A port entry with an empty
// endpoints map still counts toward the size of two.
TEST(DecodeSpecs, EveryField) {
  const auto specs = decodeSpecs(R"( {"80":{"mode":"tcp","port":1,"endpoints":{"s1":{
      "port":8080,"address":"10.0.0.1","sendProxyHeader":true,"backupEndpoint":true,
      "healthChecks":{"type":{"Type":"tcp","Port":9},"intervalMilliseconds":500,"fall":3,"rise":2}}}},
      "443":{"endpoints":{}}} )");
  ASSERT_TRUE(specs) << specs.error().text();
  ASSERT_EQ(specs->size(), 2u);
  EXPECT_EQ(specs->at("80")->Mode, "tcp");
  EXPECT_EQ(specs->at("80")->Port, 1);
  const be::beServer& s = endpoint(*specs);
  EXPECT_EQ(s.Port, 8080);
  EXPECT_EQ(s.Address, addr("10.0.0.1"));
  EXPECT_TRUE(s.SendProxyHeader);
  EXPECT_TRUE(s.BackupEndpoint);
  EXPECT_EQ(s.HealthChecks.Type.Type, "tcp");
  EXPECT_EQ(s.HealthChecks.Type.Port, 9);
  EXPECT_EQ(s.HealthChecks.IntervalMilliseconds, 500);
  EXPECT_EQ(s.HealthChecks.Fall, 3);
  EXPECT_EQ(s.HealthChecks.Rise, 2);
  EXPECT_TRUE(specs->at("443")->Endpoints.empty());
}

TEST(DecodeSpecs, MemberNamesIgnoreCase) {
  // KELVIN SIGN folds to k and LONG S to s, written escaped and raw.
  const auto specs = decodeSpecs(R"({"80":{"Endpoints":{"s1":{"PORT":8080,"Address":"1.2.3.4",)"
                                 R"("\u017FendProxyHeader":true,"bac\u212AupEndpoint":true,)"
                                 "\"HEALTHCHEC\xE2\x84\xAAS\":{\"TYPE\":{\"type\":\"tcp\",\"pOrT\":7},"
                                 "\"INTERVALmilliseconds\":5,\"Fall\":2,\"RI\xC5\xBF"
                                 "E\":3}}}}}");
  // Every level is matched despite case, the nested TYPE, type and pOrT included, so all nine
  // fields decode as they would from the lowercase spelling.
  ASSERT_TRUE(specs) << specs.error().text();
  const be::beServer& s = endpoint(*specs);
  EXPECT_EQ(s.Port, 8080);
  EXPECT_EQ(s.Address, addr("1.2.3.4"));
  EXPECT_TRUE(s.SendProxyHeader);
  EXPECT_TRUE(s.BackupEndpoint);
  EXPECT_EQ(s.HealthChecks.Type.Type, "tcp");
  EXPECT_EQ(s.HealthChecks.Type.Port, 7);
  EXPECT_EQ(s.HealthChecks.IntervalMilliseconds, 5);
  EXPECT_EQ(s.HealthChecks.Fall, 2);
  EXPECT_EQ(s.HealthChecks.Rise, 3);
}

// Names that differ by a trailing space, an accented letter, or one letter missing or extra are
// unknown members and are skipped, so Port stays 0 and SendProxyHeader stays false; case folding
// matches nothing beyond case.
TEST(DecodeSpecs, NamesThatOnlyLookAlikeAreUnknown) {
  const auto specs = decodeSpecs(withServer(R"({"port ":1,"p\u00f6rt":2,"sendProxyHeadér":true,"por":3,"portt":4})"));
  ASSERT_TRUE(specs) << specs.error().text();
  EXPECT_EQ(endpoint(*specs).Port, 0);
  EXPECT_FALSE(endpoint(*specs).SendProxyHeader);
}

TEST(DecodeSpecs, UnknownMembersSkippedAtEveryLevel) {
  // Whatever they hold, as long as it is JSON: numbers beyond 64 bits, lone
  // surrogate escapes, nesting.
  const auto specs = decodeSpecs(R"({"80":{"weight":1.5,"endpoints":{"s1":{"port":80,"weight":10,
      "big":99999999999999999999,"huge":-1e400,"odd":"\ud800","deep":[1,{"x":[null,true]}],
      "healthChecks":{"type":{"Type":"tcp","extra":{}},"timeout":"1s"}}},"x":null}})");
  // The known port and health-check type next to them still decode.
  ASSERT_TRUE(specs) << specs.error().text();
  EXPECT_EQ(endpoint(*specs).Port, 80);
  EXPECT_EQ(endpoint(*specs).HealthChecks.Type.Type, "tcp");
}

TEST(DecodeSpecs, NullsAndEmptyValues) {
  struct Case {
    std::string doc;
    size_t ports;
  };
  // A top-level null, {} or null wrapped in JSON whitespace gives an empty map, while "80":null
  // keeps the key, so its size is 1.
  for (const Case& c : {Case{"null", 0}, Case{" {} ", 0}, Case{"\t\n null \r\n", 0}, Case{R"({"80":null})", 1}}) {
    const auto specs = decodeSpecs(c.doc);
    ASSERT_TRUE(specs) << c.doc << ": " << specs.error().text();
    EXPECT_EQ(specs->size(), c.ports) << c.doc;
  }

  const auto nullPort = decodeSpecs(R"({"80":null})");
  // The key is present but holds no lbSpec.
  EXPECT_FALSE(nullPort->at("80").has_value());

  const auto nullEndpoint = decodeSpecs(R"({"80":{"endpoints":{"s1":null,"s2":{}}}})");
  ASSERT_TRUE(nullEndpoint) << nullEndpoint.error().text();
  // A null endpoint is likewise a present key without a value, whereas {} gives a default
  // beServer.
  EXPECT_FALSE(nullEndpoint->at("80")->Endpoints.at("s1").has_value());
  EXPECT_TRUE(nullEndpoint->at("80")->Endpoints.at("s2").has_value());

  for (const char* doc : {R"({"80":{"endpoints":null}})", R"({"80":{}})", R"({"80":{"endpoints":{}}})"}) {
    const auto specs = decodeSpecs(doc);
    ASSERT_TRUE(specs) << doc << ": " << specs.error().text();
    // Absent, null and empty endpoints members all leave the map empty.
    EXPECT_TRUE(specs->at("80")->Endpoints.empty()) << doc;
  }

  // null leaves every scalar and record field empty; so do "" and absence for an address.
  for (const char* server :
       {R"({"address":""})", R"({"address":null})", "{}",
        R"({"port":null,"address":null,"sendProxyHeader":null,"backupEndpoint":null,
                                 "healthChecks":null})",
        R"({"healthChecks":{"type":null,"fall":null}})", R"({"healthChecks":{"type":{"Type":null,"Port":null}}})"}) {
    const auto specs = decodeSpecs(withServer(server));
    ASSERT_TRUE(specs) << server << ": " << specs.error().text();
    const be::beServer& s = endpoint(*specs);
    // An empty address string reads as an unset address instead of failing, while text that does
    // not parse is rejected, as Rejects shows.
    EXPECT_FALSE(s.Address.isValid()) << server;
    EXPECT_EQ(s.Port, 0) << server;
    EXPECT_FALSE(s.SendProxyHeader) << server;
    EXPECT_EQ(s.HealthChecks.Type.Type, "") << server;
    EXPECT_EQ(s.HealthChecks.Fall, 0) << server;
  }
}

TEST(DecodeSpecs, HealthCheckTypeTextKeptAsWritten) {
  const auto specs = decodeSpecs(withServer(R"({"healthChecks":{"type":{"Type":"TCP"}}})"));
  ASSERT_TRUE(specs) << specs.error().text();
  // The type text is not normalised, and toHAPServer then gives "TCP" no check.
  EXPECT_EQ(endpoint(*specs).HealthChecks.Type.Type, "TCP");
}

TEST(DecodeSpecs, RepeatedMembers) {
  // Scalars: the last wins, whatever the case of its name.
  auto specs = decodeSpecs(withServer(R"({"port":1,"PORT":2,"address":"1.1.1.1","address":"2.2.2.2"})"));
  ASSERT_TRUE(specs) << specs.error().text();
  // PORT comes later and overrides port, so spellings that differ only in case are one member.
  EXPECT_EQ(endpoint(*specs).Port, 2);
  EXPECT_EQ(endpoint(*specs).Address, addr("2.2.2.2"));

  // A repeated record member adds to the same record; null leaves it.
  specs = decodeSpecs(withServer(
      R"({"healthChecks":{"fall":3,"type":{"Type":"tcp"}},"healthChecks":{"rise":2,"type":{"Port":5}},"healthChecks":null})"));
  ASSERT_TRUE(specs) << specs.error().text();
  // Fall from the first record survives both the second record and the trailing null. The type
  // records merge too, with Type from the first and Port from the second.
  EXPECT_EQ(endpoint(*specs).HealthChecks.Fall, 3);
  EXPECT_EQ(endpoint(*specs).HealthChecks.Rise, 2);
  EXPECT_EQ(endpoint(*specs).HealthChecks.Type.Type, "tcp");
  EXPECT_EQ(endpoint(*specs).HealthChecks.Type.Port, 5);

  // A repeated endpoint or port replaces the entry whole.
  specs = decodeSpecs(R"({"80":{"endpoints":{"s1":{"port":1,"address":"1.2.3.4"},"s1":{"port":2}}}})");
  ASSERT_TRUE(specs) << specs.error().text();
  // The address is unset because the second s1 replaced the first instead of merging into it.
  EXPECT_EQ(endpoint(*specs).Port, 2);
  EXPECT_FALSE(endpoint(*specs).Address.isValid());
  specs = decodeSpecs(R"({"80":{"mode":"a","endpoints":{"s0":{}}},"80":{"endpoints":{"s1":{"port":3}}}})");
  ASSERT_TRUE(specs) << specs.error().text();
  // The second 80 drops the mode and the s0 endpoint of the first.
  EXPECT_EQ(specs->at("80")->Mode, "");
  EXPECT_EQ(specs->at("80")->Endpoints.size(), 1u);
  specs = decodeSpecs(R"({"80":{},"80":null})");
  ASSERT_TRUE(specs) << specs.error().text();
  // A later null replaces the entry, leaving the key with no value.
  EXPECT_FALSE(specs->at("80").has_value());

  // A repeated endpoints member adds its entries; null empties the map.
  specs = decodeSpecs(R"({"80":{"endpoints":{"s0":{}},"Endpoints":{"s1":{}}}})");
  ASSERT_TRUE(specs) << specs.error().text();
  // endpoints and Endpoints are one member, whose maps add up to s0 and s1.
  EXPECT_EQ(specs->at("80")->Endpoints.size(), 2u);
  specs = decodeSpecs(R"({"80":{"endpoints":{"s0":{}},"endpoints":null}})");
  ASSERT_TRUE(specs) << specs.error().text();
  // A later null endpoints clears what the earlier one added.
  EXPECT_TRUE(specs->at("80")->Endpoints.empty());
}

TEST(DecodeSpecs, StringsAndInvalidUTF8) {
  // Every JSON escape; surrogate pairs join, lone surrogates and bytes that
  // are not UTF-8 read as U+FFFD, one per bad byte.
  const std::string doc = std::string(R"({"80":{"mode":"\u0074\"\\\/\b\f\n\r\t","endpoints":{)") +
                          R"("s\u00e9\ud83d\ude00":{},"a\ud800b":{},"c\udc00\ud800\u0041":{},)" +
                          "\"d\xff"
                          "e\":{},\"f\xe2\x82"
                          "g\":{},\"h\xed\xa0\x80\":{},"
                          "\"s1\":{\"address\":\"fe80::1%\xff"
                          "\\u00e9\"}}}}";
  const auto specs = decodeSpecs(doc);
  ASSERT_TRUE(specs) << specs.error().text();
  const be::lbSpec& port = *specs->at("80");
  EXPECT_EQ(port.Mode, "t\"\\/\b\f\n\r\t");
  // Expected names are spelled in UTF-8, with EF BF BD standing for U+FFFD. The escaped é and the
  // joined surrogate pair stay as written, while each lone surrogate or bad byte gives one
  // replacement: f's two bad bytes give two and h's three give three.
  for (const char* name : {"s\xC3\xA9\xF0\x9F\x98\x80",
                           "a\xEF\xBF\xBD"
                           "b",
                           "c\xEF\xBF\xBD\xEF\xBF\xBD"
                           "A",
                           "d\xEF\xBF\xBD"
                           "e",
                           "f\xEF\xBF\xBD\xEF\xBF\xBD"
                           "g",
                           "h\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"}) {
    EXPECT_TRUE(port.Endpoints.contains(name)) << name;
  }
  // Six names from the loop plus s1 make seven, so each endpoint decoded to a distinct name.
  EXPECT_EQ(port.Endpoints.size(), 7u);
  // The zone keeps its bad byte as U+FFFD followed by the é from the escape, so escapes and
  // invalid bytes are resolved before the address is parsed.
  EXPECT_EQ(endpoint(*specs).Address.zone(), "\xEF\xBF\xBD\xC3\xA9");
}

TEST(DecodeSpecs, IntegerRange) {
  struct Case {
    std::string port;
    int64_t want;
  };
  // Both ends of the signed 64-bit range are accepted exactly, and -0 reads as 0.
  for (const Case& c : {Case{"9223372036854775807", INT64_MAX}, Case{"-9223372036854775808", INT64_MIN}, Case{"-0", 0},
                        Case{"0", 0}, Case{"-12", -12}}) {
    const auto specs = decodeSpecs(withServer(R"({"port":)" + c.port + "}"));
    ASSERT_TRUE(specs) << c.port << ": " << specs.error().text();
    EXPECT_EQ(endpoint(*specs).Port, c.want) << c.port;
  }
}

// Each rejects the whole document; `where` is the part of the error text
// that says what was wrong where.
TEST(DecodeSpecs, Rejects) {
  struct Case {
    std::string doc;
    std::string where;
  };
  // Each error names the path from the port key down, joined with dots and spelled as in the
  // document (see BackupEndpoint); some rows check only the path or its last part. Numbers with a
  // fraction or an exponent are refused even when their value is integral. So are IPv4 octets with
  // a leading zero, a zone on an IPv4 address and an empty zone.
  const Case cases[] = {
      {withServer(R"({"healthChecks":{"type":"tcp"}})"), "80.endpoints.s1.healthChecks.type: cannot decode string"},
      {withServer(R"({"port":8080.0})"), "80.endpoints.s1.port: number is not an integer"},
      {withServer(R"({"port":8e3})"), "80.endpoints.s1.port"},
      {withServer(R"({"port":1E2})"), "80.endpoints.s1.port"},
      {withServer(R"({"port":"8080"})"), "80.endpoints.s1.port: cannot decode string into a signed 64-bit integer"},
      {withServer(R"({"port":true})"), "port: cannot decode boolean"},
      {withServer(R"({"port":9223372036854775808})"), "port: number is not an integer within the signed 64-bit range"},
      {withServer(R"({"port":-9223372036854775809})"), "port: number is not an integer within the signed 64-bit range"},
      {withServer(R"({"port":99999999999999999999})"), "port: number is not an integer"},
      {withServer(R"({"port":1e400})"), "port: number is not an integer"},
      {withServer(R"({"address":"10.0.0.01"})"), "80.endpoints.s1.address: invalid IP address \"10.0.0.01\""},
      {withServer(R"({"address":"1.2.3.4%eth0"})"), "address: invalid IP address"},
      {withServer(R"({"address":"fe80::1%"})"), "address: invalid IP address"},
      {withServer(R"({"address":17})"), "address: cannot decode number"},
      {withServer(R"({"address":["1.2.3.4"]})"), "address: cannot decode array"},
      {withServer(R"({"sendProxyHeader":"true"})"), "sendProxyHeader: cannot decode string into a boolean"},
      {withServer(R"({"BackupEndpoint":1})"), "BackupEndpoint: cannot decode number into a boolean"},
      {withServer(R"({"healthChecks":[]})"), "healthChecks: cannot decode array"},
      {withServer(R"({"healthChecks":{"type":{"Type":1}}})"), "type.Type: cannot decode number into a string"},
      {withServer(R"({"healthChecks":{"rise":"2"}})"), "healthChecks.rise"},
      {withServer("[]"), "80.endpoints.s1: cannot decode array"},
      {withServer("\"s\""), "80.endpoints.s1: cannot decode string"},
      {R"({"80":{"endpoints":[]}})", "80.endpoints: cannot decode array"},
      {R"({"80":{"endpoints":"s1"}})", "80.endpoints: cannot decode string"},
      {R"({"80":{"mode":7}})", "80.mode: cannot decode number into a string"},
      {R"({"80":{"port":"80"}})", "80.port"},
      {R"({"80":"x"})", "80: cannot decode string"},
      {R"({"80":[]})", "80: cannot decode array"},
      {R"({"80":80})", "80: cannot decode number"},
      {"[]", "cannot decode array into a spec document"},
      {R"("80")", "cannot decode string"},
      {"80", "cannot decode number"},
      {"true", "cannot decode boolean"},
      {"", "invalid JSON"},
      {"   ", "invalid JSON"},
      {"{} x", "invalid JSON"},
      {"{}{}", "invalid JSON"},
      {"null null", "invalid JSON"},
      {"{", "invalid JSON"},
      {R"({"80":})", "invalid JSON"},
      {R"({"80":{},})", "invalid JSON"},
      {R"({'80':{}})", "invalid JSON"},
      {"{\"80\":{\"mode\":\"a\nb\"}}", "invalid JSON"},
      {R"({"80":{"mode":"\x"}})", "invalid JSON"},
      {R"({"80":{"mode":"\u12"}})", "invalid JSON"},
      {R"({"80":{"port":01}})", "invalid JSON"},
      {R"({"80":{"port":-}})", "invalid JSON"},
      {R"({"80":{"weight":1.}})", "invalid JSON"},
      {R"({"80":{"weight":tru}})", "invalid JSON"},
      {"{\"80\":{\"weight\":\xff}}", "invalid JSON"},
      {"\xef\xbb\xbf{}", "invalid JSON"},
  };
  // The JSON rows show what counts as invalid JSON: whitespace alone, trailing data, a second
  // value, a byte-order mark, single quotes, a raw line feed in a string, a bad or short escape, a
  // leading zero, a bare minus or dot, and a trailing comma.
  for (const Case& c : cases) {
    const auto specs = decodeSpecs(c.doc);
    ASSERT_FALSE(specs) << c.doc;
    // Only a substring is compared, so each row needs to give only the part of the message it
    // checks.
    EXPECT_NE(specs.error().text().find(c.where), std::string::npos) << c.doc << "\n  error: " << specs.error().text();
  }
}

// Any valid JSON may stand in a member the records ignore, and strings read
// as the platform's reader reads them; the document is read the same with
// simdjson first and with the tolerant reader alone.
TEST(DecodeSpecs, ValidJSONThatSimdjsonRefuses) {
  // 3000 levels of nesting are accepted inside an ignored member, while 10001 are refused. In the
  // refused case 11 characters come before the first '[', so offset 10009 is the 9999th bracket:
  // the one that, with the two enclosing objects, reaches depth 10001.
  const std::string deep = std::string(3000, '[') + std::string(3000, ']');
  const struct {
    std::string doc;
    std::string mode;   // of port 80, when the document is taken
    std::string error;  // part of the error, when it is not
  } cases[] = {
      {R"({"80":{"mode":"a\ud800b"}})", "a\uFFFDb", ""},
      {R"({"80":{"mode":"\udc00\ud83d\ude00"}})", "\uFFFD\U0001F600", ""},
      {R"({"80":{"x":"\ud800","mode":"m"}})", "m", ""},
      {R"({"80":{"weight":1e400,"big":123456789012345678901234567890,"mode":"m"}})", "m", ""},
      {R"({"80":{"endpoints":{"s":{"weight":-1e400,"port":80}},"mode":"m"}})", "m", ""},
      {R"({"80":{"x":)" + deep + R"(,"mode":"m"}})", "m", ""},
      {R"({"80":{"port":1e400}})", "", "80.port: number is not an integer within the signed 64-bit range"},
      {R"({"80":{"port":123456789012345678901234567890}})", "",
       "80.port: number is not an integer within the signed 64-bit range"},
      {R"({"80":{"x":)" + std::string(10001, '[') + std::string(10001, ']') + "}}", "",
       "invalid JSON: invalid character '[' exceeded max depth at offset 10009"},
      {R"({"80":{"x":1e400 "mode":"m"}})", "", "invalid JSON: invalid character '\"' after object key:value pair"},
  };
  // Every case runs twice, first with simdjson leading and then with the tolerant reader alone,
  // and both runs must give the same mode or the same error text.
  for (const bool fallbackOnly : {false, true}) {
    lb::json::setFallbackOnly(fallbackOnly);
    for (const auto& c : cases) {
      SCOPED_TRACE(c.doc.substr(0, 80) + (fallbackOnly ? " (tolerant reader alone)" : ""));
      const auto specs = decodeSpecs(c.doc);
      if (c.error.empty()) {
        ASSERT_TRUE(specs) << specs.error().text();
        EXPECT_EQ(specs->at("80")->Mode, c.mode);
      } else {
        ASSERT_FALSE(specs);
        EXPECT_NE(specs.error().text().find(c.error), std::string::npos) << specs.error().text();
      }
    }
  }
  // The switch is global, so it is set back for the tests that follow.
  lb::json::setFallbackOnly(false);

  // decodeStatus tolerates the same values in an unknown member, but refuses 1e400 where an
  // integer is wanted.
  const auto status = decodeStatus(R"({"specVersion":3,"x":[1e400,"\ud800",123456789012345678901234567890]})");
  ASSERT_TRUE(status) << status.error().text();
  EXPECT_EQ(status->SpecVersion, 3);
  EXPECT_FALSE(decodeStatus(R"({"specVersion":1e400})"));
}

TEST(Status, RoundTrips) {
  struct Case {
    std::string stored;
    std::string written;
  };
  const Case cases[] = {
      {"null", R"({"specVersion":0,"active":0,"failure":0,"addresses":null})"},
      {"{}", R"({"specVersion":0,"active":0,"failure":0,"addresses":null})"},
      {R"({"specVersion":3,"active":1,"failure":0})", R"({"specVersion":3,"active":1,"failure":0,"addresses":null})"},
      {R"({"addresses":null})", R"({"specVersion":0,"active":0,"failure":0,"addresses":null})"},
      {R"({"addresses":[]})", R"({"specVersion":0,"active":0,"failure":0,"addresses":[]})"},
      {R"({"addresses":["1.2.3.4"],"addresses":null})", R"({"specVersion":0,"active":0,"failure":0,"addresses":null})"},
      {R"({"addresses":["1.2.3.4","5.6.7.8"],"addresses":["9.9.9.9"]})",
       R"({"specVersion":0,"active":0,"failure":0,"addresses":["9.9.9.9"]})"},
      {R"( {"SpecVersion":-9223372036854775808,"ACTIVE":9223372036854775807,"failure":1,"extra":{"a":[1]},"x":"y"} )",
       R"({"specVersion":-9223372036854775808,"active":9223372036854775807,"failure":1,"addresses":null})"},
      {R"({"addresses":["2001:DB8:0:0:0:0:0:1","0:0:0:0:0:FFFF:0A00:0001","10.0.0.1",null,"","::1.2.3.4"]})",
       R"({"specVersion":0,"active":0,"failure":0,"addresses":["2001:db8::1","::ffff:10.0.0.1","10.0.0.1","","","::102:304"]})"},
      {R"({"addresses":["fe80::1%<a&b>\u2028\u2029\n\"\\\u0001\u007f\u00e9\ud800"]})",
       R"({"specVersion":0,"active":0,"failure":0,"addresses":["fe80::1%\u003ca\u0026b\u003e\u2028\u2029\n\"\\\u0001)"
       "\x7f\xC3\xA9\xEF\xBF\xBD"
       R"("]})"},
  };
  for (const Case& c : cases) {
    const auto status = decodeStatus(c.stored);
    ASSERT_TRUE(status) << c.stored << ": " << status.error().text();
    const auto written = encodeStatus(*status);
    ASSERT_TRUE(written);
    EXPECT_EQ(*written, c.written) << c.stored;
    // Decoding what was written and encoding it again must reproduce it exactly, so the written
    // form is stable.
    const auto again = decodeStatus(*written);
    ASSERT_TRUE(again) << *written << ": " << again.error().text();
    EXPECT_EQ(encodeStatus(*again).value(), *written);
  }
}

TEST(Status, EncodeWritesInvalidUTF8AsReplacement) {
  be::lbStatus s;
  s.SpecVersion = 7;
  s.Addresses = std::vector<lb::IPAddr>{addr("fe80::1%a\xff"
                                             "b\xe2\x82"),
                                        lb::IPAddr()};
  EXPECT_EQ(encodeStatus(s).value(),
            R"({"specVersion":7,"active":0,"failure":0,"addresses":["fe80::1%a\ufffdb\ufffd\ufffd",""]})");
}

// simdjson counts an array's elements only up to 2^24 - 1; a longer list
// must still decode whole, and into memory of its own size.
TEST(Status, AddressListBeyondSimdjsonElementCount) {
  // 2^24 + 1 is 16777217 elements, two more than the 2^24 - 1 named above.
  constexpr size_t count = (size_t{1} << 24) + 1;
  std::string doc = R"({"addresses":["")";
  // Each further element adds the three characters ,"" so this reservation covers the whole text.
  doc.reserve(doc.size() + 3 * count);
  for (size_t i = 1; i < count; ++i) doc += R"(,"")";
  doc += "]}";
  const auto status = decodeStatus(doc);
  ASSERT_TRUE(status) << status.error().text();
  ASSERT_TRUE(status->Addresses);
  EXPECT_EQ(status->Addresses->size(), count);
}

TEST(Status, Rejects) {
  struct Case {
    std::string stored;
    std::string where;
  };
  // Element errors carry their index as a path segment, as in addresses.0 and addresses.1, and a
  // top-level array is refused by name as not a status object.
  const Case cases[] = {
      {"", "invalid JSON"},
      {"not json", "invalid JSON"},
      {R"({"active":1} {})", "invalid JSON"},
      {"[]", "cannot decode array into a status object"},
      {R"({"active":"1"})", "active: cannot decode string"},
      {R"({"active":1.0})", "active: number is not an integer"},
      {R"({"failure":false})", "failure: cannot decode boolean"},
      {R"({"addresses":"1.2.3.4"})", "addresses: cannot decode string into an array"},
      {R"({"addresses":{}})", "addresses: cannot decode object"},
      {R"({"addresses":[1]})", "addresses.0: cannot decode number into an IP address string"},
      {R"({"addresses":["1.2.3.4","x"]})", "addresses.1: invalid IP address \"x\""},
  };
  for (const Case& c : cases) {
    const auto status = decodeStatus(c.stored);
    ASSERT_FALSE(status) << c.stored;
    EXPECT_NE(status.error().text().find(c.where), std::string::npos)
        << c.stored << "\n  error: " << status.error().text();
  }
}

}  // namespace
