/*
 * Checks the address unit against fixed tables. The tables cover references resolved against one
 * base, the parts split out of a full address, parse-then-compose round trips, normalisation of
 * equivalent spellings, the lookup key built from an address, dot-segment removal, link text
 * cleanup and host name checks. Resolution runs parse, resolve, compose, and normalisation runs
 * parse, normalise in place, compose. Each loop tags a failing expectation with its input, so the
 * failing row shows in the output.
 */
#include <gtest/gtest.h>

#include <string>

#include "foundation/UrlResolve.h"

namespace quarrion {
namespace {

// Parses both texts, resolves the reference against the base and composes the result back into
// text, so each table row is a pair of plain strings.
std::string Resolve(std::string_view base, std::string_view reference) {
  TUri b, r;
  // EXPECT rather than ASSERT: a text that fails to parse is reported, and the comparison that
  // follows still runs and shows what the half-filled TUri composes to.
  EXPECT_TRUE(ParseUriReference(base, b)) << base;
  EXPECT_TRUE(ParseUriReference(reference, r)) << reference;
  return ComposeUri(ResolveReference(b, r));
}

TEST(ResolveReference, FollowsTheStandardsExamples) {
  const struct {
    const char* reference;
    const char* expected;
  } cases[] = {
      // Normal examples.
      {"g:h", "g:h"},
      {"g", "http://a/b/c/g"},
      {"./g", "http://a/b/c/g"},
      {"g/", "http://a/b/c/g/"},
      {"/g", "http://a/g"},
      {"//g", "http://g"},
      {"?y", "http://a/b/c/d;p?y"},
      {"g?y", "http://a/b/c/g?y"},
      {"#s", "http://a/b/c/d;p?q#s"},
      {"g#s", "http://a/b/c/g#s"},
      {"g?y#s", "http://a/b/c/g?y#s"},
      {";x", "http://a/b/c/;x"},
      {"g;x", "http://a/b/c/g;x"},
      {"g;x?y#s", "http://a/b/c/g;x?y#s"},
      {"", "http://a/b/c/d;p?q"},
      {".", "http://a/b/c/"},
      {"./", "http://a/b/c/"},
      {"..", "http://a/b/"},
      {"../", "http://a/b/"},
      {"../g", "http://a/b/g"},
      {"../..", "http://a/"},
      {"../../", "http://a/"},
      {"../../g", "http://a/g"},
      // Abnormal examples: ".." never climbs above the root.
      {"../../../g", "http://a/g"},
      {"../../../../g", "http://a/g"},
      {"/./g", "http://a/g"},
      {"/../g", "http://a/g"},
      {"g.", "http://a/b/c/g."},
      {".g", "http://a/b/c/.g"},
      {"g..", "http://a/b/c/g.."},
      {"..g", "http://a/b/c/..g"},
      {"./../g", "http://a/b/g"},
      {"./g/.", "http://a/b/c/g/"},
      {"g/./h", "http://a/b/c/g/h"},
      {"g/../h", "http://a/b/c/h"},
      {"g;x=1/./y", "http://a/b/c/g;x=1/y"},
      {"g;x=1/../y", "http://a/b/c/y"},
      {"g?y/./x", "http://a/b/c/g?y/./x"},
      {"g?y/../x", "http://a/b/c/g?y/../x"},
      {"g#s/./x", "http://a/b/c/g#s/./x"},
      {"g#s/../x", "http://a/b/c/g#s/../x"},
      // The same scheme without an authority is read as a relative reference.
      {"http:g", "http://a/b/c/g"},
      // Another scheme is taken as it stands.
      {"mailto:a@b", "mailto:a@b"},
      {"ftp://h/x/../y", "ftp://h/y"},
      // Interior climbs are removed too, not only leading ones.
      {"x/../../../../etc/passwd", "http://a/etc/passwd"},
  };
  // The reference is streamed as the failure message so the failing row can be told apart among
  // the many cases.
  for (const auto& c : cases)
    EXPECT_EQ(Resolve("http://a/b/c/d;p?q", c.reference), c.expected) << c.reference;
}

TEST(ParseUriReference, SplitsTheParts) {
  TUri u;
  // The scheme comes back lowercased ("HTTP" to "http"), while user info and host keep the case
  // they were written in.
  ASSERT_TRUE(ParseUriReference("HTTP://User:Pw@Host.Example:8080/a/b.html?x=1#frag", u));
  EXPECT_EQ(u.Scheme, "http");
  EXPECT_TRUE(u.HasAuthority);
  EXPECT_TRUE(u.HasUserInfo);
  EXPECT_EQ(u.UserInfo, "User:Pw");
  EXPECT_EQ(u.Host, "Host.Example");
  EXPECT_EQ(u.Port, "8080");
  EXPECT_EQ(u.Path, "/a/b.html");
  EXPECT_TRUE(u.HasQuery);
  EXPECT_EQ(u.Query, "x=1");
  EXPECT_TRUE(u.HasFragment);
  EXPECT_EQ(u.Fragment, "frag");

  // A bracketed literal keeps its brackets in Host, and its inner colons do not end the host; the
  // port is read only after the closing "]".
  ASSERT_TRUE(ParseUriReference("http://[::1]:81/", u));
  EXPECT_EQ(u.Host, "[::1]");
  EXPECT_EQ(u.Port, "81");

  // Not a scheme: must start with a letter.
  ASSERT_TRUE(ParseUriReference("1abc:def", u));
  // A leading digit disqualifies the scheme, so the whole text, colon included, lands in Path.
  EXPECT_TRUE(u.Scheme.empty());
  EXPECT_EQ(u.Path, "1abc:def");
  // A colon after the first "/" is part of the path.
  ASSERT_TRUE(ParseUriReference("a/b:c", u));
  EXPECT_TRUE(u.Scheme.empty());
  EXPECT_EQ(u.Path, "a/b:c");

  // Each of these is rejected: a port with a non-digit, an unclosed bracket, text after "]" that
  // is not a port, a second colon in host:port, and the authority in the last line.
  EXPECT_FALSE(ParseUriReference("http://h:8x/", u));
  EXPECT_FALSE(ParseUriReference("http://[::1/", u));
  EXPECT_FALSE(ParseUriReference("http://[::1]x/", u));
  EXPECT_FALSE(ParseUriReference("http://a:b:80/", u));
  EXPECT_FALSE(ParseUriReference("//:p.:/x", u));
}

TEST(ParseUriReference, ComposeGivesTheSameText) {
  for (const char* text : {"http://h/a?b#c", "ftp://u@h:21/x/", "//h", "?q", "#f", "", "a/b", "mailto:x",
                           "http://h?", "http://h#", "file:///etc"}) {
    TUri u;
    ASSERT_TRUE(ParseUriReference(text, u)) << text;
    EXPECT_EQ(ComposeUri(u), text);
  }
}

// Spellings that normalise to one text: the host is lowercased, the scheme's default port is
// dropped (80 for http, 21 for ftp, even written "0080"), an empty path becomes "/", escapes of
// unreserved bytes are decoded, other escapes get uppercase hex, and bytes not allowed in an
// address are escaped.
TEST(NormalizeUri, ReducesEquivalentSpellings) {
  const struct {
    const char* in;
    const char* out;
  } cases[] = {
      {"http://Example.COM/", "http://example.com/"},
      {"http://h:80/a", "http://h/a"},
      {"http://h:0080/a", "http://h/a"},
      {"http://h:8080/a", "http://h:8080/a"},
      {"ftp://h:21/a", "ftp://h/a"},
      {"http://h:21/a", "http://h:21/a"},
      {"http://h", "http://h/"},
      {"http://h:/a", "http://h/a"},
      {"http://h/%7euser/%41", "http://h/~user/A"},
      {"http://h/a%2fb", "http://h/a%2Fb"},
      {"http://h/%2e%2e/%2E%2E/x", "http://h/x"},
      {"http://h/a/%2e%2e/b", "http://h/b"},
      {"http://h/%252e%252e/x", "http://h/%252e%252e/x"},
      {"http://h/a?q=%7e&r=%2f", "http://h/a?q=~&r=%2F"},
      // Bytes that cannot stand in an address, and a "%" that starts no escape.
      {"http://h/a b\"<>`{}\\.html", "http://h/a%20b%22%3C%3E%60%7B%7D%5C.html"},
      {"http://h/100%.html?x=5%", "http://h/100%25.html?x=5%25"},
      {"http://h/caf\xC3\xA9", "http://h/caf%C3%A9"},
      {"http://h/%zz", "http://h/%25zz"},
  };
  // Normalising works in place on the parsed TUri, so the same parse, normalise, compose chain is
  // what each output is checked against.
  for (const auto& c : cases) {
    TUri u;
    ASSERT_TRUE(ParseUriReference(c.in, u)) << c.in;
    NormalizeUri(u);
    EXPECT_EQ(ComposeUri(u), c.out) << c.in;
  }
}

TEST(AddressKey, OneKeyPerSpellingOfAnAddress) {
  const struct {
    const char* in;
    const char* key;
  } cases[] = {
      {"HTTP://Example.COM/Dir/", "http://example.com/dir"},
      {"http://h:0080/a/./b/../c#frag", "http://h/a/c"},
      {"http://h", "http://h"},
      {"http://h/a?q=%7e#x", "http://h/a?q=~"},
      {"http://U:P@h:8080/%7eA/", "http://u:p@h:8080/~a"},
      {"ftp://h:21/pub//", "ftp://h/pub/"},
      {"http://h/a b", "http://h/a%20b"},
      // No full address: only the case and one trailing "/".
      {"Rel/Path/", "rel/path"},
      {"mailto:X@Y", "mailto:x@y"},
      {"http://h:8x/", "http://h:8x"},
  };
  for (const auto& c : cases) EXPECT_EQ(AddressKey(c.in), c.key) << c.in;
}

// Feeds NormalizedAddressKey text already normalised with its fragment dropped, and requires the
// same key that AddressKey builds from either that text or the raw input.
TEST(AddressKey, NormalisedAddressNeedsNoSecondPass) {
  // What link resolution hands over: the normalised address without its
  // fragment. Its key straight from the text equals the full key.
  for (const char* text :
       {"http://Example.COM/", "http://h:0080/a/%2e%2e/b/", "http://h/%7euser/%41?q=%7e&r=%2f#f",
        "http://h/a b\"<>`{}\\.html", "http://h/100%.html?x=5%", "http://h/caf\xC3\xA9", "ftp://u@h:21/x/",
        "http://h://x//", "http://[::1]:80/a", "http://h:/", "http://h:000/", "http://a@b@h/x?y#z"}) {
    TUri u;
    ASSERT_TRUE(ParseUriReference(text, u)) << text;
    NormalizeUri(u);
    // Both the flag and the text are cleared, because ComposeUri writes "#" whenever HasFragment
    // is set, even for an empty fragment.
    u.HasFragment = false;
    u.Fragment.clear();
    const std::string address = ComposeUri(u);
    // The preset text shows that the key is replaced, not appended to.
    std::string key = "left over";
    NormalizedAddressKey(address, key);
    EXPECT_EQ(key, AddressKey(address)) << text;
    EXPECT_EQ(key, AddressKey(text)) << text;
  }
}

// ".." removes the segment before it and stops at the root. "/a//../b" has segments "a", "" and
// "..", so ".." removes the empty one and gives "/a/b". A leading ".." in a relative path is
// simply dropped ("../../x" gives "x").
TEST(RemoveDotSegments, NeverLeavesADotSegment) {
  const struct {
    const char* in;
    const char* out;
  } cases[] = {
      {"/a/b/c/./../../g", "/a/g"},
      {"mid/content=5/../6", "mid/6"},
      {"/..", "/"},
      {"..", ""},
      {"../../x", "x"},
      {"/a/..", "/"},
      {"/a/.", "/a/"},
      {"", ""},
      {"/a//../b", "/a/b"},
  };
  for (const auto& c : cases) EXPECT_EQ(RemoveDotSegments(c.in), c.out) << c.in;
}

// Whitespace and control bytes are trimmed at both ends, and tabs and line breaks inside are
// removed ("a\nb\r\tc.html" gives "abc.html"). A plain interior space stays.
TEST(CleanLinkText, TrimsAndDropsLineBreaks) {
  EXPECT_EQ(CleanLinkText("  \t a\nb\r\tc.html \n"), "abc.html");
  EXPECT_EQ(CleanLinkText("a b"), "a b");
  EXPECT_EQ(CleanLinkText(" \x01"), "");
}

// Checks label and total lengths, characters, and bracketed literals.
TEST(IsValidHostName, NamesAndAddressesOnly) {
  const std::string label63(63, 'a');
  // Three 63-byte labels, a 61-byte label and three dots total exactly 253 bytes, the longest
  // accepted; one more "c" makes 254 and is refused, and a 64-byte label is refused at any total
  // length.
  const std::string long253 = label63 + "." + label63 + "." + label63 + "." + std::string(61, 'b');
  const struct {
    std::string host;
    bool valid;
  } cases[] = {
      {"example.test", true},
      {"EXAMPLE.test.", true},
      {"a-b.c_d.test", true},
      {"127.0.0.1", true},
      {"0x7f.1", true},
      {"[::1]", true},
      {"[2001:db8::7]", true},
      {label63 + ".test", true},
      {long253, true},
      {long253 + "c", false},
      {label63 + "a.test", false},
      {"", false},
      {".", false},
      {"..", false},
      {"a..b", false},
      {".a", false},
      {"-a.test", false},
      {"a-.test", false},
      {"[..]", false},
      {"[::1%25eth0]", false},
      {"[127.0.0.1]", false},
      {"%2e%2e", false},
      {"a b", false},
      {"a/b", false},
      {"\xC3\xA9.test", false},
      {std::string("a\0b", 3), false},
      {std::string("[::\0]", 5), false},
      {std::string("[::1\0junk]", 10), false},
      {"[::1 ]", false},
  };
  // The rows with embedded zero bytes are built with an explicit length, because a plain literal
  // would end the string at the first zero.
  for (const auto& c : cases) EXPECT_EQ(IsValidHostName(c.host), c.valid) << c.host;
}

}  // namespace
}  // namespace quarrion
