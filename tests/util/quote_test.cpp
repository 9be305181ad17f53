#include "util/quote.hpp"

#include <gtest/gtest.h>

namespace {

// The UTF-8 form of one code point.
std::string utf8(char32_t r) {
  std::string s;
  // The length is picked by range: one byte below U+0080, two below U+0800, three below U+10000
  // and four above. For example, U+00E9 gives 0xC0|(0xE9>>6) = 0xC3 followed by 0x80|(0xE9&0x3F) =
  // 0xA9.
  if (r < 0x80) {
    s += static_cast<char>(r);
  } else if (r < 0x800) {
    s += static_cast<char>(0xC0 | (r >> 6));
    s += static_cast<char>(0x80 | (r & 0x3F));
  } else if (r < 0x10000) {
    s += static_cast<char>(0xE0 | (r >> 12));
    s += static_cast<char>(0x80 | ((r >> 6) & 0x3F));
    s += static_cast<char>(0x80 | (r & 0x3F));
  } else {
    s += static_cast<char>(0xF0 | (r >> 18));
    s += static_cast<char>(0x80 | ((r >> 12) & 0x3F));
    s += static_cast<char>(0x80 | ((r >> 6) & 0x3F));
    s += static_cast<char>(0x80 | (r & 0x3F));
  }
  return s;
}

TEST(Quote, Escapes) {
  // The expected strings are raw literals, so each backslash in them is a literal backslash in the
  // output.
  const std::pair<std::string, std::string> cases[] = {
      {"", R"("")"},
      {"80", R"("80")"},
      {"a\"b\\c", R"("a\"b\\c")"},
      {"'", R"("'")"},
      {"\a\b\f\n\r\t\v", R"("\a\b\f\n\r\t\v")"},
      {std::string("\x00\x1f\x7f", 3), R"("\x00\x1f\x7f")"},
      // Bytes that are not valid UTF-8, each on its own.
      {"\xff", R"("\xff")"},
      {"\xe2\x82", R"("\xe2\x82")"},
      {"\xe2\x82x", R"("\xe2\x82x")"},
      {"\xc0\x80", R"("\xc0\x80")"},                  // overlong NUL
      {"\xe0\x80\xaf", R"("\xe0\x80\xaf")"},          // overlong "/"
      {"\xed\xa0\x80", R"("\xed\xa0\x80")"},          // U+D800, a surrogate
      {"\xed\xbf\xbf", R"("\xed\xbf\xbf")"},          // U+DFFF
      {"\xf4\x90\x80\x80", R"("\xf4\x90\x80\x80")"},  // above U+10FFFF
      {"\x80", R"("\x80")"},
      // An encoded U+FFFD is a printable symbol, unlike a bad byte.
      {"\xef\xbf\xbd", "\"\xef\xbf\xbd\""},
  };
  for (const auto& [in, want] : cases) {
    EXPECT_EQ(lb::quote(in), want) << in;
  }
}

// Printable means general category L, M, N, P or S, or the ASCII space.
TEST(Quote, PrintableByCategory) {
  struct Case {
    char32_t rune;
    const char* what;
    std::string escaped;  // empty: kept as it is
  };
  const Case cases[] = {
      {0x0041, "Lu", ""},
      {0x00E9, "Ll", ""},
      {0x01C5, "Lt", ""},
      {0x02B0, "Lm", ""},
      {0x4E00, "Lo, first of a First/Last block", ""},
      {0x9FFF, "Lo, last of a First/Last block", ""},
      {0xD7A3, "Lo, last Hangul syllable", ""},
      {0x0300, "Mn", ""},
      {0x0903, "Mc", ""},
      {0x20DD, "Me", ""},
      {0x0668, "Nd", ""},
      {0x2160, "Nl", ""},
      {0x00B2, "No", ""},
      {0x203F, "Pc", ""},
      {0x2010, "Pd", ""},
      {0x2045, "Ps", ""},
      {0x2046, "Pe", ""},
      {0x00AB, "Pi", ""},
      {0x00BB, "Pf", ""},
      {0x00A1, "Po", ""},
      {0x00D7, "Sm", ""},
      {0x20AC, "Sc", ""},
      {0x02C2, "Sk", ""},
      {0x00A9, "So", ""},
      {0x1F6DC, "So, assigned in Unicode 15.0", ""},
      {0x31350, "Lo, CJK extension H (Unicode 15.0)", ""},
      {0x0020, "Zs, the ASCII space", ""},
      {0x00A0, "Zs", R"(\u00a0)"},
      {0x1680, "Zs", R"(\u1680)"},
      {0x3000, "Zs", R"(\u3000)"},
      {0x2028, "Zl", R"(\u2028)"},
      {0x2029, "Zp", R"(\u2029)"},
      {0x0080, "Cc", R"(\u0080)"},
      {0x0085, "Cc", R"(\u0085)"},
      {0x009F, "Cc", R"(\u009f)"},
      {0x00AD, "Cf", R"(\u00ad)"},
      {0x200B, "Cf", R"(\u200b)"},
      {0xFEFF, "Cf", R"(\ufeff)"},
      {0xE0001, "Cf", R"(\U000e0001)"},
      {0xE000, "Co, first of a First/Last block", R"(\ue000)"},
      {0xF8FF, "Co, last of a First/Last block", R"(\uf8ff)"},
      {0xF0000, "Co, plane 15", R"(\U000f0000)"},
      {0x10FFFD, "Co, plane 16", R"(\U0010fffd)"},
      {0x0378, "Cn", R"(\u0378)"},
      {0xD7A4, "Cn, after the Hangul syllables", R"(\ud7a4)"},
      {0xFFFE, "Cn, non-character", R"(\ufffe)"},
      {0x323B0, "Cn, after CJK extension H", R"(\U000323b0)"},
      {0xE01F0, "Cn, after the variation selectors", R"(\U000e01f0)"},
      {0x10FFFF, "Cn, the last code point", R"(\U0010ffff)"},
      // Added by Unicode 15.1, so unassigned in the table kept.
      {0x31EF, "Cn in 15.0, So in 15.1", R"(\u31ef)"},
      {0x2EBF0, "Cn in 15.0, CJK extension I in 15.1", R"(\U0002ebf0)"},
  };
  for (const Case& c : cases) {
    const std::string raw = utf8(c.rune);
    // An empty escaped field means the encoded rune itself must come back unchanged between the
    // quotes.
    const std::string want = "\"" + (c.escaped.empty() ? raw : c.escaped) + "\"";
    EXPECT_EQ(lb::quote(raw), want) << c.what << " U+" << std::hex << static_cast<uint32_t>(c.rune);
  }
}

}  // namespace
