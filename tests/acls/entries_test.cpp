/*
 * Checks entriesFromJSONLines, which reads a text of JSON values, with or without white space
 * between them, into entries holding an optional `_time` and a `src_ip`, and keeps the first error
 * met. Most tests hold a table of cases. For each case they compare the (time, address) pairs read
 * with the wanted ones, and match the first error's text against a regular expression. Tests that
 * call lb::json::setFallbackOnly run every case with the usual reading and again with the tolerant
 * reader alone, which must agree. They switch it back off at the end, so later tests start with
 * the usual reading.
 */
#include "acls/blocklist_entries.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "util/json_document.hpp"

namespace acls {
namespace {

using namespace std::chrono;
using namespace std::chrono_literals;
using ::testing::MatchesRegex;

// The stamp "2024-05-06T07:08:09Z" as a time point. The other wanted times are offsets from it, so
// T0 + 1s is the same date at 07:08:10Z.
constexpr auto T0 = sys_days{2024y / 5 / 6} + 7h + 8min + 9s;

// What is compared for each entry. No time stands for a record without a usable `_time`, and an
// empty address for one without `src_ip`. The defaulted == lets EXPECT_EQ compare whole vectors.
struct want {
  std::optional<system_clock::time_point> time;
  std::string addr;
  bool operator==(const want&) const = default;
};

// Lets gtest print a want in failure messages; the time shows as the clock's tick count since the
// epoch, not as a date.
std::ostream& operator<<(std::ostream& os, const want& w) {
  os << "{" << (w.time ? std::to_string(w.time->time_since_epoch().count()) : "no time") << ", \"" << w.addr << "\"}";
  return os;
}

// Reduces a result to its time and address pairs in order, dropping the error and the entries'
// other fields.
std::vector<want> seen(const parsedEntries& p) {
  std::vector<want> out;
  for (const entry& e : p.entries) out.push_back({e.Time, std::string(e.SourceIP)});
  return out;
}

// One row of a table test. err is matched with MatchesRegex, which must match the whole text, so
// literal parentheses and brackets in it are escaped.
struct readCase {
  const char* name;
  std::string value;
  std::vector<want> entries;
  std::string err;  // a regular expression for the first error; empty for none
};

TEST(EntriesFromJSONLines, ReadsRecordsAndRemembersTheFirstError) {
  const std::string good1 = R"({"_time":"2024-05-06T07:08:09Z","src_ip":"192.0.2.1"})";
  const std::string good2 = R"({"src_ip":"192.0.2.2","_time":"2024-05-06T07:08:10Z"})";
  const readCase cases[] = {
      {"empty", "", {}, ""},
      {"white space only", " \n\t\r\n  ", {}, ""},
      {"one per line", good1 + "\n" + good2 + "\n", {{T0, "192.0.2.1"}, {T0 + 1s, "192.0.2.2"}}, ""},
      {"any white space, or none after a closing bracket",
       "\n " + good1 + "\t" + good2 + good1,
       {{T0, "192.0.2.1"}, {T0 + 1s, "192.0.2.2"}, {T0, "192.0.2.1"}},
       ""},
      {"duplicate records all kept", good1 + "\n" + good1, {{T0, "192.0.2.1"}, {T0, "192.0.2.1"}}, ""},
      {"time missing or null; a later null changes nothing",
       R"({"src_ip":"a"} {"_time":null,"src_ip":"b"} {"_time":"2024-05-06T07:08:09Z","_time":null,"src_ip":"c"})",
       {{std::nullopt, "a"}, {std::nullopt, "b"}, {T0, "c"}},
       ""},
      {"address missing or null",
       R"({"_time":"2024-05-06T07:08:09Z"} {"src_ip":null} {"src_ip":"a","SRC_IP":null})",
       {{T0, ""}, {std::nullopt, ""}, {std::nullopt, "a"}},
       ""},
      {"a null value is an entry with neither field", "null\n" + good1, {{std::nullopt, ""}, {T0, "192.0.2.1"}}, ""},
      {"last of a repeated member counts, in any case",
       R"({"src_ip":"a","src_ip":"b"} {"SRC_IP":"a","src_ip":"b","Src_Ip":"c"} )"
       R"({"_time":"2024-05-06T07:08:10Z","_TIME":"2024-05-06T07:08:09Z"})",
       {{std::nullopt, "b"}, {std::nullopt, "c"}, {T0, ""}},
       ""},
      {"names fold only as Unicode simple folding does",
       "{\"\u017Frc_ip\":\"long s\"} {\"_t\u0131me\":\"2024-05-06T07:08:09Z\",\"src_\u0130p\":\"dotted I\"} "
       R"({"src_ip ":"x","srcip":"y","_time_":"z","src\u005Fip":"escaped"})",
       {{std::nullopt, "long s"}, {std::nullopt, ""}, {std::nullopt, "escaped"}},
       ""},
      {"other members of any type are ignored",
       R"({"x":[1,{"y":null}],"n":-1.5e3,"b":true,"o":{"src_ip":"inner"},"src_ip":"a"})",
       {{std::nullopt, "a"}},
       ""},
      {"escapes are decoded",
       R"({"src_ip":"2001:db8::\u0031"} {"src_ip":"a\/b\\c\"d"} )"
       R"({"src_ip":"1.2.3.4\n5.6.7.8"} {"src_ip":"\u00e9\ud83d\ude00"})",
       {{std::nullopt, "2001:db8::1"},
        {std::nullopt, "a/b\\c\"d"},
        {std::nullopt, "1.2.3.4\n5.6.7.8"},
        {std::nullopt, "\u00e9\U0001F600"}},
       ""},
      {"invalid UTF-8 in a string reads as U+FFFD per byte",
       "{\"src_ip\":\"10.0.0.1\xff\xe2\x82\"}\n" + good1,
       {{std::nullopt, "10.0.0.1\uFFFD\uFFFD\uFFFD"}, {T0, "192.0.2.1"}},
       ""},
      {"third line not JSON ends the reading",
       good1 + "\n" + good2 + "\nthis is not JSON\n" + good1,
       {{T0, "192.0.2.1"}, {T0 + 1s, "192.0.2.2"}},
       "line 3: invalid JSON: invalid character 'h' in literal true \\(expecting 'r'\\)"},
      {"a broken member value is a syntax error too",
       good1 + "\n{\"x\":tru,\"src_ip\":\"a\"}\n" + good2,
       {{T0, "192.0.2.1"}},
       "line 2: invalid JSON: .*"},
      {"a raw line break inside a string is a syntax error",
       good1 + "\n{\"src_ip\":\"a\nb\"}\n" + good2,
       {{T0, "192.0.2.1"}},
       "line 2: invalid JSON: .*"},
      {"bad byte outside a string", good1 + "\n\xff" + good2, {{T0, "192.0.2.1"}}, "line 2: invalid JSON: .*"},
      {"value cut off by the end",
       good1 + "\n{\"src_ip\":\"a\"",
       {{T0, "192.0.2.1"}},
       "line 2: unexpected end of JSON input"},
      {"string cut off by the end",
       good1 + "\n{\"src_ip\":\"a\\\"}",
       {{T0, "192.0.2.1"}},
       "line 2: unexpected end of JSON input"},
      {"malformed time between good records is skipped",
       good1 + "\n" + R"({"_time":"2024-05-06 07:08:09Z","src_ip":"bad"})" + "\n" + good2,
       {{T0, "192.0.2.1"}, {T0 + 1s, "192.0.2.2"}},
       R"(line 2: member "_time": "2024-05-06 07:08:09Z" is not an RFC 3339 date-time)"},
      {"values that are not records are skipped, the first error kept",
       "[1,2]\n\"192.0.2.9\"\n" + good1 + "\n42 true\n" + R"({"src_ip":5} {"_Time":{}})" + "\n" + good2,
       {{T0, "192.0.2.1"}, {T0 + 1s, "192.0.2.2"}},
       "line 1: a JSON array is not an entry"},
      {"values need no white space between them",
       good1 + "truefalse12\"x\"" + good2,
       {{T0, "192.0.2.1"}, {T0 + 1s, "192.0.2.2"}},
       "line 1: a JSON boolean is not an entry"},
      {"member of the wrong type",
       R"({"src_ip":"a"} {"_time":"2024-05-06T07:08:09Z","Src_IP":["b"]})",
       {{std::nullopt, "a"}},
       R"(line 1: member "Src_IP" holds a JSON array, not a string)"},
  };
  for (const readCase& c : cases) {
    SCOPED_TRACE(c.name);
    const parsedEntries got = entriesFromJSONLines(c.value);
    EXPECT_EQ(seen(got), c.entries);
    if (c.err.empty()) {
      // The message after << is evaluated only when the expectation fails, that is when err is
      // set, so the dereference there always has a value.
      EXPECT_FALSE(got.err) << got.err->text();
    } else {
      // With no error, "(none)" is matched instead, so a missing error fails the regex with a
      // readable value.
      EXPECT_THAT(got.err ? got.err->text() : "(none)", MatchesRegex(c.err));
    }
  }
}

// `_time` in the RFC 3339 date-time form, read strictly.
TEST(EntriesFromJSONLines, TimeIsAnRFC3339DateTime) {
  // Worked example: "2024-05-06T10:08:09+02:60" is 10:08:09 less an offset of 2 h 60 min, which is
  // 07:08:09 and so T0. "2024-05-07T07:08:09+24:00" is a day later less 24 h, also T0.
  const struct {
    const char* text;
    std::optional<system_clock::time_point> want;  // none: not a date-time
  } cases[] = {
      {"2024-05-06T07:08:09Z", T0},
      {"2024-05-06t07:08:09Z", std::nullopt},  // the RFC allows lower case T and Z; the platform's parser does not
      {"2024-05-06T07:08:09z", std::nullopt},
      {"2024-05-06T7:08:09Z", T0},             // the platform's parser takes an hour of one digit,
      {"2024-05-06T07:08:09,5Z", T0 + 500ms},  // a fraction after a comma
      {"2024-05-07T07:08:09+24:00", T0},       // and offsets up to 24 hours and 60 minutes
      {"2024-05-06T10:08:09+02:60", T0},
      {"2024-05-06T07:08:09+25:00", std::nullopt},
      {"2024-05-06T07:08:09+00:61", std::nullopt},
      {"2024-05-06T07:08:09+2:00", std::nullopt},
      {"2024-05-06T107:08:09Z", std::nullopt},
      {"2024-05-06T09:08:09+02:00", T0},
      {"2024-05-06T01:38:09-05:30", T0},
      {"2024-05-06T07:08:09-00:00", T0},
      {"2024-05-06T07:08:09.5Z", T0 + 500ms},
      {"2024-05-06T07:08:09.000000001Z", T0 + 1ns},
      {"2024-05-06T07:08:09.1234567899Z", T0 + 123456789ns},  // past nanoseconds: dropped
      {"2024-02-29T00:00:00Z", sys_days{2024y / 2 / 29}},
      {"2000-02-29T00:00:00Z", sys_days{2000y / 2 / 29}},
      {"2016-12-31T23:59:60Z", std::nullopt},  // nor a leap second
      {"1969-12-31T23:59:59.5Z", sys_days{1970y / 1 / 1} - 500ms},
      {"0000-01-01T00:00:00Z", system_clock::time_point::min()},  // beyond the clock's range: held at its ends
      {"9999-12-31T23:59:59Z", system_clock::time_point::max()},
      {"2024-05-06 07:08:09Z", std::nullopt},
      {"2024-05-06T07:08:09", std::nullopt},
      {"2024-05-06T07:08:09+0200", std::nullopt},
      {"2024-05-06T07:08:09+02", std::nullopt},
      {"2024-05-06T07:08:09.Z", std::nullopt},
      {"2024-05-06T07:08Z", std::nullopt},
      {"2024-5-06T07:08:09Z", std::nullopt},
      {"24-05-06T07:08:09Z", std::nullopt},
      {"+2024-05-06T07:08:09Z", std::nullopt},
      {"2024-05-06T07:08:09ZZ", std::nullopt},
      {" 2024-05-06T07:08:09Z", std::nullopt},
      {"2024-05-06", std::nullopt},
      {"", std::nullopt},
      {"2023-02-29T00:00:00Z", std::nullopt},
      {"1900-02-29T00:00:00Z", std::nullopt},
      {"2024-04-31T00:00:00Z", std::nullopt},
      {"2024-13-01T00:00:00Z", std::nullopt},
      {"2024-00-01T00:00:00Z", std::nullopt},
      {"2024-01-00T00:00:00Z", std::nullopt},
      {"2024-05-06T24:00:00Z", std::nullopt},
      {"2024-05-06T07:60:00Z", std::nullopt},
      {"2024-05-06T07:08:61Z", std::nullopt},
      {"2024-05-06T07:08:60Z", std::nullopt},
  };
  // Each stamp in both layouts that are read straight from the text, alone
  // and after a record of the same date and hour (whose reading is kept for
  // the next stamp), by the usual reading and by the tolerant reader alone.
  const std::string sameHour = R"({"_time":"2024-05-06T07:00:00Z","src_ip":"p"})"
                               "\n";
  // Each case is read eight ways: by both readers, with `_time` before or after `src_ip`, and
  // alone or after the sameHour record, whose date and hour the next stamp may reuse. A stamp must
  // read the same in all eight.
  for (const bool fallbackOnly : {false, true}) {
    lb::json::setFallbackOnly(fallbackOnly);
    for (const auto& c : cases) {
      for (const bool timeFirst : {false, true}) {
        for (const bool after : {false, true}) {
          SCOPED_TRACE(std::string(c.text) + (timeFirst ? ", time first" : ", address first") +
                       (after ? ", after a record" : "") + (fallbackOnly ? ", tolerant reader alone" : ""));
          const std::string record = timeFirst ? R"({"_time":")" + std::string(c.text) + R"(","src_ip":"a"})"
                                               : R"({"src_ip":"a","_time":")" + std::string(c.text) + "\"}";
          const parsedEntries got = entriesFromJSONLines((after ? sameHour : "") + record);
          // The index of the record under test. After sameHour, that record's entry comes first
          // and is always kept, so a refused stamp leaves exactly that one entry.
          const size_t first = after ? 1 : 0;
          if (c.want) {
            EXPECT_FALSE(got.err) << got.err->text();
            ASSERT_EQ(got.entries.size(), first + 1);
            EXPECT_EQ(got.entries[first].Time, c.want);
          } else {
            EXPECT_TRUE(got.err);
            EXPECT_EQ(got.entries.size(), first);
          }
        }
      }
    }
  }
  // Restores the usual reading for the tests that follow.
  lb::json::setFallbackOnly(false);
}

// Records in the layout producers write are read straight from the text, and
// stamps that share a date and hour with the record before them reuse it; a
// list that mixes layouts reads the same as its records one by one, and every
// stamp is still checked whole.
TEST(EntriesFromJSONLines, ReadsMixedLayoutsAndSharedHoursAlike) {
  // One line in the layout producers write: `_time` first, then `src_ip`, with no spaces.
  const auto record = [](const std::string& time, const std::string& addr) {
    return R"({"_time":")" + time + R"(","src_ip":")" + addr + "\"}\n";
  };
  // Most stamps share this date and hour with the record before them, so reused hours are
  // exercised. Records 3 to 6 and 12 hold refused stamps: minute 60, second 60, a letter in the
  // minutes, a point without digits, and 29 February 2023.
  const std::string hour = "2024-05-06T07:";
  const std::string value =
      record(hour + "08:09Z", "192.0.2.1") + record(hour + "08:10.5Z", "192.0.2.2") +
      record(hour + "60:00Z", "minute 60") + record(hour + "08:60Z", "second 60") + record(hour + "0x:09Z", "x") +
      record(hour + "08:09.Z", "no fraction digits") + R"({"src_ip":"192.0.2.3","_time":")" + hour +
      "59:59.999999999Z\"}\n" + R"({ "_time": ")" + hour + "08:09Z\", \"src_ip\": \"192.0.2.4\" }\n" +
      record(hour + "08:09.123456789Z", "2001:db8::\u00e9") + record("2024-05-06T08:00:00Z", "192.0.2.5") +
      record(hour + "08:09.1234567891Z", "192.0.2.6") + record("2023-02-29T07:08:09Z", "no such day") +
      record(hour + "08:09Z", "192.0.2.7");
  // The eight records kept out of thirteen. 07:59:59.999999999 is 51 min 50.999999999 s after T0,
  // and 08:00:00 is 51 min 51 s after it. The tenth fraction digit of ".1234567891" is dropped,
  // leaving 123456789 ns.
  const std::vector<want> wanted{{T0, "192.0.2.1"},
                                 {T0 + 1s + 500ms, "192.0.2.2"},
                                 {T0 + 51min + 50s + 999999999ns, "192.0.2.3"},
                                 {T0, "192.0.2.4"},
                                 {T0 + 123456789ns, "2001:db8::\u00e9"},
                                 {T0 + 51min + 51s, "192.0.2.5"},
                                 {T0 + 123456789ns, "192.0.2.6"},
                                 {T0, "192.0.2.7"}};
  for (const bool fallbackOnly : {false, true}) {
    SCOPED_TRACE(fallbackOnly ? "tolerant reader alone" : "usual reading");
    lb::json::setFallbackOnly(fallbackOnly);
    const parsedEntries got = entriesFromJSONLines(value);
    EXPECT_EQ(seen(got), wanted);
    ASSERT_TRUE(got.err);
    EXPECT_EQ(got.err->text(), R"(line 3: member "_time": "2024-05-06T07:60:00Z" is not an RFC 3339 date-time)");
  }
  lb::json::setFallbackOnly(false);
}

// The records of the usual layout, whatever their text, cut short at every
// byte or with one byte changed: the usual reading takes the same records and
// meets the same first error as the tolerant reader alone.
TEST(EntriesFromJSONLines, UsualLayoutReadsAsTheTolerantReaderDoes) {
  // Reads value with the tolerant reader alone, then with the usual one. It wants the same
  // entries, the same first error and the same oneLine flag at each index. It ends with the switch
  // off, leaving the usual reading in place.
  const auto both = [](const std::string& value) {
    lb::json::setFallbackOnly(true);
    const parsedEntries tolerant = entriesFromJSONLines(value);
    lb::json::setFallbackOnly(false);
    const parsedEntries usual = entriesFromJSONLines(value);
    EXPECT_EQ(seen(usual), seen(tolerant));
    EXPECT_EQ(usual.err ? usual.err->text() : "(none)", tolerant.err ? tolerant.err->text() : "(none)");
    for (size_t i = 0; i < usual.entries.size() && i < tolerant.entries.size(); ++i) {
      EXPECT_EQ(usual.entries[i].oneLine, tolerant.entries[i].oneLine) << i;
    }
  };
  // Records in the usual layout holding texts that could lead a direct reading astray: a
  // nine-digit fraction, an empty address, DEL and non-ASCII bytes, a stray byte, a raw tab,
  // escapes, an upper-case name, a repeated member, and a space before a comma.
  const std::string records[] = {
      R"({"_time":"2024-05-06T07:08:09.123456789Z","src_ip":"2001:db8::1/128"})",
      R"({"src_ip":"192.0.2.1","_time":"2024-05-06T07:08:09.5Z"})",
      R"({"_time":"2024-05-06T07:59:59Z","src_ip":""})",
      "{\"_time\":\"2024-05-06T07:08:09Z\",\"src_ip\":\"a\x7f~ \"}",
      "{\"_time\":\"2024-05-06T07:08:09Z\",\"src_ip\":\"caf\xc3\xa9\"}",
      "{\"_time\":\"2024-05-06T07:08:09Z\",\"src_ip\":\"stray \xff byte\"}",
      "{\"_time\":\"2024-05-06T07:08:09Z\",\"src_ip\":\"raw\ttab\"}",
      R"({"_time":"2024-05-06T07:08:09Z","src_ip":"a\"b\\c\nd"})",
      R"({"_TIME":"2024-05-06T07:08:09Z","src_ip":"a"})",
      R"({"_time":"2024-05-06T07:08:09Z","src_ip":"a","src_ip":"b"})",
      R"({"_time":"2024-05-06T07:08:09Z" ,"src_ip":"a"})",
      R"({"_time":"2024-05-06T07:08:09Z","src_ip":"a"})",
  };
  std::string all;
  for (const std::string& r : records) {
    SCOPED_TRACE(r);
    both(r);
    // The same record between two others, so it is also read after one record and before another.
    both(records[0] + "\n" + r + "\n" + records[1]);
    all += r + "\n";
  }
  // Every prefix of two records joined by a line feed, from the empty text to the whole of it. A
  // value cut at any byte, mid-stamp or mid-escape included, must fail or succeed alike in both
  // readers.
  for (size_t cut = 0; cut <= records[0].size() + records[1].size() + 1; ++cut) {
    SCOPED_TRACE("cut at " + std::to_string(cut));
    both((records[0] + "\n" + records[1]).substr(0, cut));
  }
  const std::string usual = records[0] + records[1];
  // Each byte of two records written back to back is replaced in turn by each of eight characters
  // that matter to the syntax or to stamps.
  for (size_t at = 0; at < usual.size(); ++at) {
    for (const char c : {'"', '0', '9', 'Z', '}', '\\', ':', ' '}) {
      std::string changed = usual;
      changed[at] = c;
      SCOPED_TRACE(changed);
      both(changed);
    }
  }
  // All twelve records in one value, one per line.
  both(all);
}

// The line-break guard is found while an address is read: only a decoded
// escape can bring a CR, LF or NUL, since JSON allows none of them raw.
TEST(EntriesFromJSONLines, TellsAddressesThatBreakTheLine) {
  // Six records. The second to fourth hold an escaped LF, CR or NUL in the address. An escaped
  // tab, é and slash keep the address on one line, as does an extra member.
  const parsedEntries got = entriesFromJSONLines(
      R"({"_time":"2024-05-06T07:08:09Z","src_ip":"192.0.2.1"} {"src_ip":"192.0.2.2\n10.0.0.0/8"})"
      R"( {"src_ip":"a\r"} {"src_ip":"a\u0000"} {"src_ip":"a\t\u00e9 \/"} {"src_ip":"192.0.2.3","x":1})");
  EXPECT_FALSE(got.err);
  std::vector<bool> oneLine;
  for (const entry& e : got.entries) oneLine.push_back(e.oneLine);
  EXPECT_EQ(oneLine, (std::vector<bool>{true, false, false, false, true, true}));
}

// The platform reads `_time` from the bytes between its quotes, undecoded, so
// any escape in it makes the record's time no date-time, whichever reader
// takes the record (an extra member sends it past the fast path); names and
// addresses are decoded as always.
TEST(EntriesFromJSONLines, TimeIsReadAsWritten) {
  const std::string good = R"({"_time":"2024-05-06T07:08:09Z","src_ip":"192.0.2.1"})";
  const readCase cases[] = {
      {"escaped Z",
       R"({"_time":"2024-05-06T07:08:09\u005a","src_ip":"a"})"
       "\n" +
           good,
       {{T0, "192.0.2.1"}},
       R"(line 1: member "_time": "2024-05-06T07:08:09\\\\u005a" is not an RFC 3339 date-time)"},
      {"escaped digit, beside another member",
       R"({"x":1,"_time":"\u0032024-05-06T07:08:09Z","src_ip":"a"})"
       "\n" +
           good,
       {{T0, "192.0.2.1"}},
       R"(line 1: member "_time": "\\\\u0032024-05-06T07:08:09Z" is not an RFC 3339 date-time)"},
      {"the last of repeated times escaped",
       good + "\n" + R"({"_time":"2024-05-06T07:08:09Z","_TIME":"2024-05-06T07:08:09\u005A"})",
       {{T0, "192.0.2.1"}},
       R"(line 2: member "_TIME": "2024-05-06T07:08:09\\\\u005A" is not an RFC 3339 date-time)"},
      {"escapes in the name and the address are decoded",
       R"({"\u005ftime":"2024-05-06T07:08:09Z","src_ip":"192.0.2.\u0032"})"
       R"( {"x":1,"\u005fTIME":"2024-05-06T07:08:09Z","src_ip":"192.0.2.3"})",
       {{T0, "192.0.2.2"}, {T0, "192.0.2.3"}},
       ""},
  };
  for (const bool fallbackOnly : {false, true}) {
    lb::json::setFallbackOnly(fallbackOnly);
    for (const readCase& c : cases) {
      SCOPED_TRACE(std::string(c.name) + (fallbackOnly ? " (tolerant reader alone)" : ""));
      const parsedEntries got = entriesFromJSONLines(c.value);
      EXPECT_EQ(seen(got), c.entries);
      if (c.err.empty()) {
        EXPECT_FALSE(got.err) << got.err->text();
      } else {
        EXPECT_THAT(got.err ? got.err->text() : "(none)", MatchesRegex(c.err));
      }
    }
  }
  lb::json::setFallbackOnly(false);
}

// JSON that simdjson refuses but the platform's reader takes costs neither
// the record nor the rest of the list; only really malformed JSON ends the
// reading. Each value is read with simdjson first and with the tolerant
// reader alone, which must agree.
TEST(EntriesFromJSONLines, ReadsAnyValidJSONAsThePlatformReaderDoes) {
  const std::string good = R"({"_time":"2024-05-06T07:08:09Z","src_ip":"192.0.2.1"})";
  // Nesting 3000 arrays deep as a member value is taken and ignored. The 10001 '[' of the too-deep
  // case, at the top level, end the reading.
  const std::string deep = std::string(3000, '[') + std::string(3000, ']');
  // Valid JSON that must be taken: a lone surrogate reads as U+FFFD in an address and is ignored
  // elsewhere. Numbers beyond double or 64-bit range are ignored unless they stand where a string
  // belongs. A byte-order mark is invalid both at the start and after a record. A tolerated record
  // before a syntax error is still kept.
  const readCase cases[] = {
      {"lone surrogate in the address",
       R"({"_time":"2024-05-06T07:08:09Z","src_ip":"a\ud800"})"
       "\n" +
           good,
       {{T0, "a\uFFFD"}, {T0, "192.0.2.1"}},
       ""},
      {"lone surrogate in an ignored member",
       R"({"x":"\udc00\ud800\u0041","src_ip":"a"})"
       "\n" +
           good,
       {{std::nullopt, "a"}, {T0, "192.0.2.1"}},
       ""},
      {"lone surrogate in a member name",
       R"({"\ud800":1,"src_ip":"a"})"
       "\n" +
           good,
       {{std::nullopt, "a"}, {T0, "192.0.2.1"}},
       ""},
      {"number beyond double range",
       R"({"n":1e400,"m":-1e400,"src_ip":"a"})"
       "\n" +
           good,
       {{std::nullopt, "a"}, {T0, "192.0.2.1"}},
       ""},
      {"integer beyond 64 bits",
       R"({"n":123456789012345678901234567890,"src_ip":"a"})"
       "\n" +
           good,
       {{std::nullopt, "a"}, {T0, "192.0.2.1"}},
       ""},
      {"deep nesting",
       R"({"n":)" + deep +
           R"(,"src_ip":"a"})"
           "\n" +
           good,
       {{std::nullopt, "a"}, {T0, "192.0.2.1"}},
       ""},
      {"too deep",
       good + "\n" + std::string(10001, '[') + "\n" + good,
       {{T0, "192.0.2.1"}},
       "line 2: invalid JSON: invalid character '\\[' exceeded max depth"},
      {"big number where a string belongs",
       R"({"src_ip":1e400})"
       "\n" +
           good,
       {{T0, "192.0.2.1"}},
       R"(line 1: member "src_ip" holds a JSON number, not a string)"},
      {"invalid UTF-8 in an ignored member",
       "{\"x\":\"\xc0\xaf\",\"src_ip\":\"a\"}\n" + good,
       {{std::nullopt, "a"}, {T0, "192.0.2.1"}},
       ""},
      // Refused whatever simdjson's version: from 3.6 on it skips a leading
      // byte-order mark, at the start of the value or of any batch it reads.
      {"byte-order mark first",
       "\xEF\xBB\xBF" + good + "\n" + good,
       {},
       "line 1: invalid JSON: invalid character '\u00ef' looking for beginning of value"},
      {"byte-order mark after a record",
       good + "\n\xEF\xBB\xBF" + good,
       {{T0, "192.0.2.1"}},
       "line 2: invalid JSON: invalid character '\u00ef' looking for beginning of value"},
      {"malformed after tolerated",
       R"({"n":1e400,"src_ip":"a"} {"x":[1 2]})"
       "\n" +
           good,
       {{std::nullopt, "a"}},
       "line 1: invalid JSON: invalid character '2' after array element"},
  };
  for (const bool fallbackOnly : {false, true}) {
    lb::json::setFallbackOnly(fallbackOnly);
    for (const readCase& c : cases) {
      SCOPED_TRACE(std::string(c.name) + (fallbackOnly ? " (tolerant reader alone)" : ""));
      const parsedEntries got = entriesFromJSONLines(c.value);
      EXPECT_EQ(seen(got), c.entries);
      if (c.err.empty()) {
        EXPECT_FALSE(got.err) << got.err->text();
      } else {
        EXPECT_THAT(got.err ? got.err->text() : "(none)", MatchesRegex(c.err));
      }
    }
  }
  lb::json::setFallbackOnly(false);
}

// The addresses stay valid however many records a value holds, and as long as
// the result lives, including after it has been moved.
TEST(EntriesFromJSONLines, LargeValueKeepsEveryAddress) {
  std::string value;
  std::vector<std::string> addrs;
  // Thirty thousand records. Every third address ends in "/128". Every seventh carries an escaped
  // space that decodes to a trailing ' ', which is added to the wanted address as well.
  for (int i = 0; i < 30000; ++i) {
    addrs.push_back("2001:db8::" + std::to_string(i) + (i % 3 == 0 ? "/128" : ""));
    value += R"({"_time":"2024-05-06T07:08:09Z","src_ip":")" + addrs.back() + (i % 7 == 0 ? "\\u0020" : "") + "\"}\n";
    if (i % 7 == 0) addrs.back() += ' ';
  }
  parsedEntries got = entriesFromJSONLines(value);
  // The addresses are read only from the moved-to result, so they must survive the move.
  const parsedEntries moved = std::move(got);
  EXPECT_FALSE(moved.err);
  ASSERT_EQ(moved.entries.size(), addrs.size());
  // ASSERT stops at the first wrong address instead of reporting thousands.
  for (size_t i = 0; i < addrs.size(); ++i) ASSERT_EQ(moved.entries[i].SourceIP, addrs[i]) << i;

  // An error far into a long value ends the reading there, and not before.
  const parsedEntries broken = entriesFromJSONLines(value + "oops\n" + R"({"src_ip":"lost"})");
  ASSERT_TRUE(broken.err);
  EXPECT_THAT(broken.err->text(), MatchesRegex("line 30001: invalid JSON: .*"));
  ASSERT_EQ(broken.entries.size(), addrs.size());
  EXPECT_EQ(broken.entries.back().SourceIP, addrs.back());
}

}  // namespace
}  // namespace acls
