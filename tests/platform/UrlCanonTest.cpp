/*
 * Checks InternetCanonicalizeUrl with ICU_ENCODE_SPACES_ONLY. On success it trims surrounding
 * blanks and control characters, percent-encodes spaces and removes dot segments from the path
 * alone. On failure it returns false, empties the result and leaves a reason in
 * LastCanonicalizeError. The result must fit kBuffer characters together with its terminator,
 * measured after trimming, encoding and dot removal.
 */
#include <gtest/gtest.h>

#include <string>

#include "platform/UrlCanon.h"

namespace platform {
namespace {

// A result may hold at most kBuffer - 1 characters, 2053, because the terminator takes one.
constexpr std::size_t kBuffer = 2054;

std::string Canon(std::string_view url) {
  // Seeded so that a success which left the string unwritten fails the comparison.
  std::string out = "stale";
  EXPECT_TRUE(InternetCanonicalizeUrl(url, out, kBuffer, ICU_ENCODE_SPACES_ONLY)) << url;
  EXPECT_EQ(LastCanonicalizeError(), kCanonOk);
  return out;
}

TEST(UrlCanon, TrimsEncodesSpacesAndRemovesDotSegments) {
  // Only path segments that are exactly "." or ".." are removed, ".." at the root stays at "/",
  // and a trailing one leaves a slash.
  const struct {
    std::string_view in;
    std::string_view out;
  } cases[] = {
      {"  http://h/a  ", "http://h/a"},
      {"\t\r\nhttp://h/\x01", "http://h/"},
      {"http://h/a b/c d?q=x y#f g", "http://h/a%20b/c%20d?q=x%20y#f%20g"},
      {"http://h/a/./b", "http://h/a/b"},
      {"http://h/a/b/../c", "http://h/a/c"},
      {"http://h/a/../../b", "http://h/b"},
      {"http://h/..", "http://h/"},
      {"http://h/../../..", "http://h/"},
      {"http://h/a/..", "http://h/"},
      {"http://h/a/b/..", "http://h/a/"},
      {"http://h/a/.", "http://h/a/"},
      {"http://h/./", "http://h/"},
      {"http://h/a/.b/..c/.../d", "http://h/a/.b/..c/.../d"},
      {"http://h/a/%2e%2e/b", "http://h/a/%2e%2e/b"},  // escaped dots are left to the caller
      {"http://h/a/?x=../y#../z", "http://h/a/?x=../y#../z"},
      {"http://h?x=/../", "http://h?x=/../"},
      {"http://h#/../", "http://h#/../"},
      {"http://h", "http://h"},
      {"HTTP://H/A/../B", "HTTP://H/B"},  // no case folding
      {"ftp://u:p@h:21/pub/../x", "ftp://u:p@h:21/x"},
      {"http://h//a/../b", "http://h//b"},
  };
  for (const auto& c : cases) EXPECT_EQ(Canon(c.in), c.out) << c.in;
}

TEST(UrlCanon, FailureLeavesResultEmptyAndSaysWhy) {
  const struct {
    std::string_view in;
    std::size_t buffer;
    uint32_t flags;
    TCanonicalizeError error;
  } cases[] = {
      {"no scheme here", kBuffer, ICU_ENCODE_SPACES_ONLY, kCanonInvalidUrl},
      {"", kBuffer, ICU_ENCODE_SPACES_ONLY, kCanonInvalidUrl},
      {"://h/", kBuffer, ICU_ENCODE_SPACES_ONLY, kCanonInvalidUrl},
      {"ht tp://h/", kBuffer, ICU_ENCODE_SPACES_ONLY, kCanonInvalidUrl},
      {"h_t://h/", kBuffer, ICU_ENCODE_SPACES_ONLY, kCanonInvalidUrl},
      {"http://h/a\x01"
       "b",
       kBuffer, ICU_ENCODE_SPACES_ONLY, kCanonInvalidUrl},
      {"http://h/\x7f", kBuffer, ICU_ENCODE_SPACES_ONLY, kCanonInvalidUrl},
      {std::string_view("http://h/a\0b", 12), kBuffer, ICU_ENCODE_SPACES_ONLY, kCanonInvalidUrl},
      {"http://h/", kBuffer, 0, kCanonInvalidParameter},
      {"http://h/", kBuffer, ICU_ENCODE_SPACES_ONLY | 0x2, kCanonInvalidParameter},
      {"http://h/", 0, ICU_ENCODE_SPACES_ONLY, kCanonInvalidParameter},
      {"http://h/", 9, ICU_ENCODE_SPACES_ONLY, kCanonInsufficientBuffer},
  };
  for (const auto& c : cases) {
    // Seeded so that the expected "" proves a failure resets the output.
    std::string out = "stale";
    EXPECT_FALSE(InternetCanonicalizeUrl(c.in, out, c.buffer, c.flags)) << c.in;
    EXPECT_EQ(LastCanonicalizeError(), c.error) << c.in;
    EXPECT_EQ(out, "") << c.in;
  }
}

TEST(UrlCanon, ResultMustFitTheBufferWithItsTerminator) {
  const std::string head = "http://h/";
  // The 9 characters of head plus 2044 'a's make 2053, exactly kBuffer - 1.
  const std::string fits = head + std::string(kBuffer - 1 - head.size(), 'a');
  std::string out;
  EXPECT_TRUE(InternetCanonicalizeUrl(fits, out, kBuffer, ICU_ENCODE_SPACES_ONLY));
  EXPECT_EQ(out.size(), kBuffer - 1);

  EXPECT_FALSE(InternetCanonicalizeUrl(fits + "a", out, kBuffer, ICU_ENCODE_SPACES_ONLY));
  EXPECT_EQ(LastCanonicalizeError(), kCanonInsufficientBuffer);

  // The limit applies to the encoded result: two more characters per space.
  std::string spaced = fits;
  // The input is still 2053 characters, but it becomes 2055 once the space is encoded.
  spaced[head.size()] = ' ';
  EXPECT_FALSE(InternetCanonicalizeUrl(spaced, out, kBuffer, ICU_ENCODE_SPACES_ONLY));
  // Trimmed blanks and removed dot segments do not count.
  EXPECT_TRUE(InternetCanonicalizeUrl("   " + head + "x/../" + fits.substr(head.size()) + "   ", out, kBuffer,
                                      ICU_ENCODE_SPACES_ONLY));
  // The blanks and "x/../" vanish before the length is measured, so this result still fits.
  EXPECT_EQ(out, fits);
}

}  // namespace
}  // namespace platform
