/*
 * Checks the ASCII-only text helpers: case folding, case-insensitive comparison, trimming and
 * hex-digit reading. Each test is table-driven and uses bytes just outside the letter and digit
 * ranges, plus bytes above 127, to show where each helper's range stops.
 */
#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "foundation/AsciiText.h"

using namespace quarrion;

// Bytes above 127 (a UTF-8 "É" is C3 89) stay as they are and match only
// themselves, whatever the locale would make of them.
TEST(AsciiText, FoldsOnlyAsciiLetters) {
  // "@", "[", "`" and "{" lie one code point either side of A–Z and a–z, so they show that folding
  // stops exactly at the letter ranges.
  EXPECT_EQ(LowerCase("Content-TYPE: Text/HTML 1@Z[`a{"), "content-type: text/html 1@z[`a{");
  EXPECT_EQ(UpperCase("chunked; q=0.5 `a{z"), "CHUNKED; Q=0.5 `A{Z");
  const std::string accented = "\xC3\x89t\xC3\xA9";
  // Only the plain "t" between the two accented characters folds; each two-byte sequence passes
  // through unchanged in both directions.
  EXPECT_EQ(LowerCase(accented), "\xC3\x89t\xC3\xA9");
  EXPECT_EQ(UpperCase(accented), "\xC3\x89T\xC3\xA9");
}

TEST(AsciiText, ComparesWithoutCase) {
  struct Case {
    std::string_view a, b;
    bool same, startsWith;  // SameText(a, b), StartsWithNoCase(a, b)
  };
  const Case cases[] = {
      {"Chunked", "cHUNKED", true, true},
      {"", "", true, true},
      {"NTLM abc", "ntlm", false, true},
      {"ntl", "ntlm", false, false},
      {"@", "`", false, false},  // one apart from "A" and "a": no letters
      {"[", "{", false, false},
      {"\xC3\x89", "\xC3\xA9", false, false},
      {"\xC3\x89t\xC3\xA9", "\xC3\x89T", false, true},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(SameText(c.a, c.b), c.same) << c.a << " / " << c.b;
    // SameText is checked with its arguments swapped, so its result must not depend on argument
    // order.
    EXPECT_EQ(SameText(c.b, c.a), c.same) << c.b << " / " << c.a;
    // StartsWithNoCase is checked one way only, with a as the text and b as the prefix; an empty
    // prefix of an empty text counts as a match.
    EXPECT_EQ(StartsWithNoCase(c.a, c.b), c.startsWith) << c.a << " / " << c.b;
  }
}

TEST(AsciiText, TrimsBlanksOrEverySpaceAndControl) {
  struct Case {
    // TrimBlanks strips only spaces and tabs. TrimSpace also strips CR, LF and a control byte such
    // as 0x01, yet the cases show it keeps 0x7F and 0xA0.
    std::string_view text, blanks, space;  // TrimBlanks(text), TrimSpace(text)
  };
  const Case cases[] = {
      {"", "", ""},
      {" \t ", "", ""},
      {"\t a b \t", "a b", "a b"},
      {"\r\n value\r\n", "\r\n value\r\n", "value"},
      {" \x01x\x7F ", "\x01x\x7F", "x\x7F"},
      {" \xA0x\xA0 ", "\xA0x\xA0", "\xA0x\xA0"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(TrimBlanks(c.text), c.blanks) << '"' << c.text << '"';
    EXPECT_EQ(TrimSpace(c.text), c.space) << '"' << c.text << '"';
  }
}

TEST(AsciiText, HexHelpersReadBothCases) {
  const std::string digits = "0123456789abcdefABCDEF";
  // Upper-case A–F give the same 10–15 as lower case, which is why the last six values repeat.
  const int values[] = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 10, 11, 12, 13, 14, 15};
  for (std::size_t i = 0; i < digits.size(); ++i) {
    EXPECT_TRUE(IsHexDigit(digits[i])) << digits[i];
    EXPECT_EQ(HexValue(digits[i]), values[i]) << digits[i];
  }
  // The explicit length 12 keeps the embedded NUL; without it the literal would end at "\0" and
  // the last two bytes would go untested. Each byte sits next to a hex range or is NUL or 0xFF,
  // and each must give false and -1.
  for (const char ch : std::string("gG/:@`x \r;\0\xFF", 12)) {
    EXPECT_FALSE(IsHexDigit(ch)) << static_cast<int>(ch);
    EXPECT_EQ(HexValue(ch), -1) << static_cast<int>(ch);
  }
}
