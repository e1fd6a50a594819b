/*
 * Checks Utf16LeToUtf8 against a table of cases. Each case is written little-endian one byte past
 * the start of a buffer, so the conversion must read unaligned input. The cases cover ASCII, two-
 * and three-byte UTF-8, a surrogate pair, lone or misordered surrogates (each replaced by U+FFFD),
 * and an embedded NUL that must survive.
 */
#include "pe/utf16.h"

#include <gtest/gtest.h>

#include "tests/support/test_util.h"

namespace {

struct Utf16Case {
  const char* name;
  std::u16string units;
  std::string utf8;
};
void PrintTo(const Utf16Case& c, std::ostream* os) {
  *os << c.name;
}

class Utf16Test : public ::testing::TestWithParam<Utf16Case> {};

TEST_P(Utf16Test, ConvertsFromAnOddAddress) {
  const auto& c = GetParam();
  Bytes le(1 + 2 * c.units.size(), 0xEE);  // one byte in front: the text is unaligned
  for (size_t i = 0; i < c.units.size(); ++i) {
    // The low byte goes first, as little-endian requires.
    le[1 + 2 * i] = static_cast<uint8_t>(c.units[i]);
    le[2 + 2 * i] = static_cast<uint8_t>(c.units[i] >> 8);
  }
  // The length passed is the count of UTF-16 units, not bytes.
  EXPECT_EQ(Utf16LeToUtf8(le.data() + 1, c.units.size()), c.utf8);
}

// The UTF-8 encoding of U+FFFD.
const std::string kReplacement = "\xEF\xBF\xBD";

INSTANTIATE_TEST_SUITE_P(
    Texts, Utf16Test,
    ::testing::Values(
        Utf16Case{"empty", u"", ""}, Utf16Case{"ascii", u"LOGO", "LOGO"},
        Utf16Case{"latin", u"\u00C4\u00F6", "\xC3\x84\xC3\xB6"},
        Utf16Case{"cjk", u"\u56FE\u7247", "\xE5\x9B\xBE\xE7\x89\x87"},
        Utf16Case{"surrogate_pair", u"a\U0001F600b",
                  "a\xF0\x9F\x98\x80"
                  "b"},
        Utf16Case{"lone_high", std::u16string{0xD83D, u'A'}, kReplacement + "A"},
        Utf16Case{"lone_low", std::u16string{u'x', 0xDE00, u'y'}, "x" + kReplacement + "y"},
        Utf16Case{"high_at_end", std::u16string{u'x', 0xD83D}, "x" + kReplacement},
        Utf16Case{"two_highs", std::u16string{0xD800, 0xD800, 0xDC00},
                  kReplacement + "\xF0\x90\x80\x80"},
        Utf16Case{"nul_inside", std::u16string{u'a', 0, u'b'}, std::string("a\0b", 3)}),
    [](const auto& p) { return std::string(p.param.name); });

}  // namespace
