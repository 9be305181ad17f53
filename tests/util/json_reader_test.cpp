/*
 * Tests the lb::json reader. Every document is read twice, once as usual and once with the reader
 * forced onto its own scanner, and both readings must give the same compact value or the same
 * error text. Further tests check that scanValue() finds where each of several back-to-back values
 * ends, and that memberNamed() matches member names exactly or under simple case folding.
 */
#include <gtest/gtest.h>
#include <simdjson.h>

#include <string>

#include "util/json_document.hpp"
#include "util/json_names.hpp"

namespace lb::json {
namespace {

// What the reader makes of a document: the value in simdjson's compact form,
// or the error text.
std::string readingOf(std::string_view text) {
  reader r;
  const auto root = r.document(text);
  // Success and failure fold into one string starting with "ok " or "error ", so a single
  // comparison checks both the outcome and its content.
  return root ? "ok " + simdjson::minify(*root) : "error " + root.error().text();
}

// Reads a text both ways: simdjson first, and the scanner alone.
std::string bothWays(std::string_view text) {
  const std::string usual = readingOf(text);
  // The switch is set back before the comparison, so later readings use the usual path again. The
  // usual reading is returned, and the scanner's reading must equal it.
  setFallbackOnly(true);
  const std::string tolerant = readingOf(text);
  setFallbackOnly(false);
  EXPECT_EQ(usual, tolerant) << text;
  return usual;
}

// depth counts the brackets on each side. Example: nested(2, "1") gives "[[1]]".
std::string nested(size_t depth, std::string_view inner = "") {
  return std::string(depth, '[') + std::string(inner) + std::string(depth, ']');
}

// Error texts give a byte offset counted from 0; in "{} x", the 'x' sits at offset 3. The depth
// limit is 10000 levels: nested(10001) fails at offset 10000, the index of its 10001st '['.
TEST(JSONReader, ReadsWhatThePlatformReaderTakes) {
  const struct {
    const char* name;
    std::string text;
    std::string want;
  } cases[] = {
      {"ordinary", R"({"a":[1,-2.5e3,true,null,"x"]})", R"(ok {"a":[1,-2500.0,true,null,"x"]})"},
      {"white space around", " \t\r\n{} \n", "ok {}"},
      // Surrogate escapes: a pair is one character, anything else U+FFFD.
      {"pair", R"("\ud83d\ude00")", "ok \"\U0001F600\""},
      {"lone high", R"("\ud800")", "ok \"\uFFFD\""},
      {"lone low", R"("\udc00x")", "ok \"\uFFFDx\""},
      {"high then non-low escape", R"("\ud800\u0041")", "ok \"\uFFFDA\""},
      {"high then high then low", R"("\ud800\ud83d\ude00")", "ok \"\uFFFD\U0001F600\""},
      {"high then other escape", R"("\ud800\n")", "ok \"\uFFFD\\n\""},
      {"surrogate in a key", R"({"\udfff":1})", "ok {\"\uFFFD\":1}"},
      // Numbers: any size is JSON.
      {"beyond double", "[1e400,-1e400]", "ok [0.5,0.5]"},
      {"beyond 64 bits", "123456789012345678901234567890", "ok 0.5"},
      {"below int64", "-9223372036854775809", "ok 0.5"},
      {"uint64 stays", "18446744073709551615", "ok 18446744073709551615"},
      {"underflow stays", "1e-400", "ok 0.0"},
      // Nesting to 10000 levels.
      {"deep", nested(5000), "ok " + nested(5000)},
      {"deepest", nested(10000), "ok " + nested(10000)},
      {"too deep", nested(10001), "error invalid character '[' exceeded max depth at offset 10000"},
      // Bytes that are not UTF-8: U+FFFD inside strings, an error outside.
      {"stray byte",
       "\"a\xff"
       "b\"",
       "ok \"a\uFFFDb\""},
      {"cut sequence", "\"\xe2\x82\"", "ok \"\uFFFD\uFFFD\""},
      {"encoded surrogate", "\"\xed\xa0\x80\"", "ok \"\uFFFD\uFFFD\uFFFD\""},
      {"stray byte outside", "[\xff]", "error invalid character '\u00ff' looking for beginning of value at offset 1"},
      // Really malformed.
      {"empty", "", "error unexpected end of JSON input"},
      {"blank", "  ", "error unexpected end of JSON input"},
      {"cut off", R"({"a":[1,)", "error unexpected end of JSON input"},
      {"cut string", R"("abc\")", "error unexpected end of JSON input"},
      {"trailing", "{} x", "error invalid character 'x' after top-level value at offset 3"},
      {"two values", "1 2", "error invalid character '2' after top-level value at offset 2"},
      {"leading zero", "[01]", "error invalid character '1' after array element at offset 2"},
      {"bad literal", "[tru]", "error invalid character ']' in literal true (expecting 'e') at offset 4"},
      {"bad escape", R"("\x")", "error invalid character 'x' in string escape code at offset 2"},
      {"bad hex", R"("\u12g4")", "error invalid character 'g' in \\u hexadecimal character escape at offset 5"},
      {"control character", "\"a\nb\"", "error invalid character '\\n' in string literal at offset 2"},
      {"missing colon", R"({"a" 1})", "error invalid character '1' after object key at offset 5"},
      {"trailing comma", R"({"a":1,})",
       "error invalid character '}' looking for beginning of object key string at offset 7"},
      {"single quotes", "{'a':1}",
       "error invalid character '\\'' looking for beginning of object key string at offset 1"},
      {"bad fraction", "1.e5", "error invalid character 'e' after decimal point in numeric literal at offset 2"},
      {"bad exponent", "1e+", "error unexpected end of JSON input"},
      {"minus alone", "-x", "error invalid character 'x' in numeric literal at offset 1"},
      {"byte order mark", "\xef\xbb\xbf{}",
       "error invalid character '\u00ef' looking for beginning of value at offset 0"},
      {"missing comma", R"({"a":1 "b":2})", "error invalid character '\"' after object key:value pair at offset 7"},
  };
  // bothWays() also fails the test when the two readings differ. c.want is compared with the usual
  // reading.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(bothWays(c.text), c.want);
  }
}

TEST(JSONReader, ScansOneValueOfAStream) {
  // A number or literal ends where its grammar ends, as in a stream of values.
  const std::string_view text = "truefalse 12\"x\"{}[]";
  size_t pos = 0;
  std::vector<size_t> ends;
  while (pos < text.size()) {
    // scanValue() returns the index just past the value it read, and that index becomes the next
    // start.
    const auto end = scanValue(text, pos);
    ASSERT_TRUE(end) << end.error().text();
    ends.push_back(*end);
    pos = *end;
  }
  // The ends show that values need no separator: "true" and "false" touch, and "12" stops at the
  // quote. A scan that starts at a space skips it, so 9 leads to 12, and no trailing space is
  // consumed.
  EXPECT_EQ(ends, (std::vector<size_t>{4, 9, 12, 15, 17, 19}));
}

// A non-ASCII letter matches only when its simple fold is the ASCII letter named. Letters whose
// fold is not ASCII fail. Lengths and separators must agree, two empty names match, and one empty
// name does not.
TEST(MemberNames, MatchExactlyOrUnderSimpleCaseFolding) {
  EXPECT_TRUE(memberNamed("port", "port"));
  EXPECT_TRUE(memberNamed("PORT", "port"));
  EXPECT_TRUE(memberNamed("Send-Proxy", "send-proxy"));
  EXPECT_TRUE(memberNamed("\u212Aey", "key"));        // KELVIN SIGN
  EXPECT_TRUE(memberNamed("\u017Frc_ip", "src_ip"));  // LONG S
  EXPECT_TRUE(memberNamed("_VER\u017FION", "_version"));
  EXPECT_FALSE(memberNamed("_t\u0131me", "_time"));  // dotless i folds to nothing ASCII
  EXPECT_FALSE(memberNamed("\u0130d", "id"));        // nor does dotted capital I
  EXPECT_FALSE(memberNamed("ports", "port"));
  EXPECT_FALSE(memberNamed("por", "port"));
  EXPECT_FALSE(memberNamed("send_proxy", "send-proxy"));
  EXPECT_FALSE(memberNamed("sort", "port"));  // only the first letter differs
  EXPECT_FALSE(memberNamed("", "port"));
  EXPECT_FALSE(memberNamed("port", ""));
  EXPECT_TRUE(memberNamed("", ""));
}

}  // namespace
}  // namespace lb::json
