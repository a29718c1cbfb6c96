/*
 * Pins down the URL helpers of uUrlParser with table-driven gtest cases. The areas covered are
 * percent-decoding, occurrence search, splitting addresses and their authority part, following
 * redirector parameters, HTML entity decoding, canonicalisation and the path sanitiser. Most tests
 * loop over a const array of input and expected rows and stream the input into each failure so the
 * failing row is named. The last test chains SplitUrl, SanitizePathSegment,
 * UrlPathToSafeRelativePath, UrlToFileNameChars and UrlDecode to build a file name, then checks
 * that the name stays under a fixed root.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "foundation/uUrlParser.h"

namespace quarrion {
namespace {

using namespace std::string_literals;
// PosN reports "not found" as std::string_view::npos, so the PosN table compares against this
// alias.
constexpr auto npos = std::string_view::npos;

// A complete escape whose two characters are not both hex drops all three characters, while an
// escape cut short by the end of the text is kept as written. For example, in "%4g-" the bad "%4g"
// vanishes and "-" remains.
TEST(UrlDecode, ReplacesEscapesAndHandlesBadOnes) {
  const struct {
    std::string in;
    std::string out;
  } cases[] = {
      {"a%20b", "a b"},   {"%41%42", "AB"}, {"%C3%a9", "\xC3\xA9"}, {"%2f%2E%2e", "/.."},
      {"%00", "\0"s},     {"%zz", ""},                      // a bad escape vanishes with its three characters
      {"a%zzb", "ab"},    {"%4g-", "-"},    {"%%41", "1"},  // "%%4" is one bad escape
      {"a%2", "a%2"},                                       // cut short by the end: kept
      {"a%", "a%"},       {"%", "%"},       {"100%", "100%"},       {"", ""},
      {"plain", "plain"},
  };
  for (const auto& c : cases) EXPECT_EQ(UrlDecode(c.in), c.out) << c.in;
}

// n = -1 asks for the last occurrence and a positive n for the nth, counting from 1. An n of 0, an
// n below -1, an empty needle or an empty text all give npos. For example, "/" in "a/b/c" with n =
// 2 is found at index 3.
TEST(PosN, FindsLastOrNthOccurrence) {
  const struct {
    std::string_view sub, s;
    int n;
    std::size_t pos;
  } cases[] = {
      {"/", "a/b/c", -1, 3},   {"ab", "abab", -1, 2},    {"x", "abc", -1, npos}, {"", "abc", -1, npos},
      {"/", "", -1, npos},     {"/", "a/b/c", 1, 1},     {"/", "a/b/c", 2, 3},   {"/", "a/b/c", 3, npos},
      {"/", "a/b/c", 0, npos}, {"/", "a/b/c", -2, npos},
  };
  for (const auto& c : cases) EXPECT_EQ(PosN(c.sub, c.s, c.n), c.pos) << c.sub << " in " << c.s << " " << c.n;
}

// The expected value is aggregate-initialised in the field order noted below, and an empty {}
// means every field is empty, which is how refused addresses are written.
struct SplitCase {
  std::string url;
  TUrlComponent expected;  // Protocol, Host, Path, Document, UserName, Password, Port
};

// Each field is compared on its own, so a failure names the field that differs and TUrlComponent
// needs no operator==.
void ExpectSplit(const SplitCase& c) {
  const TUrlComponent got = SplitUrl(c.url);
  EXPECT_EQ(got.Protocol, c.expected.Protocol) << c.url;
  EXPECT_EQ(got.Host, c.expected.Host) << c.url;
  EXPECT_EQ(got.Path, c.expected.Path) << c.url;
  EXPECT_EQ(got.Document, c.expected.Document) << c.url;
  EXPECT_EQ(got.UserName, c.expected.UserName) << c.url;
  EXPECT_EQ(got.Password, c.expected.Password) << c.url;
  EXPECT_EQ(got.Port, c.expected.Port) << c.url;
}

// The default port is filled in only for http (80) and ftp (21), and https and other schemes get
// none. An empty port after ":" still gets the default, and a "#" fragment is dropped. An
// upper-case scheme, a missing "://" and a blank in the scheme all clear every field.
TEST(SplitUrl, TakesAddressesApart) {
  const SplitCase cases[] = {
      {"http://u:p@h:8080/dir/page.html#frag", {"http", "h", "/dir/", "page.html", "u", "p", "8080"}},
      {"http://h", {"http", "h", "", "", "", "", "80"}},
      {"ftp://h/pub/", {"ftp", "h", "/pub/", "", "", "", "21"}},
      {"https://h/", {"https", "h", "/", "", "", "", ""}},
      {"svn+ssh://h/r", {"svn+ssh", "h", "/", "r", "", "", ""}},
      {"http://h:/x", {"http", "h", "/", "x", "", "", "80"}},
      {"http://u@h/", {"http", "h", "/", "", "u", "", "80"}},
      {"http://u:p@h/", {"http", "h", "/", "", "u", "p", "80"}},
      {"http://u:p:q@h:81/", {"http", "h", "/", "", "u", "p:q", "81"}},
      {"http://@h/", {"http", "h", "/", "", "", "", "80"}},
      {"ftp://[::1]:2121/x", {"ftp", "[::1]", "/", "x", "", "", "2121"}},
      {"http://[::1]/x", {"http", "[::1]", "/", "x", "", "", "80"}},
      {"http://h/dir/", {"http", "h", "/dir/", "", "", "", "80"}},
      {"http://h/x=1", {"http", "h", "/", "x=1", "", "", "80"}},
      {"http://h/x?a", {"http", "h", "/", "x?a", "", "", "80"}},
      // Refused: upper-case scheme, no "://", bad scheme characters.
      {"HTTP://h/", {}},
      {"h/dir/page.html", {}},
      {"", {}},
      {"ht tp://h/", {}},
  };
  for (const auto& c : cases) ExpectSplit(c);
}

// User info ends at the last "@", so "a@b@h:1" gives the user "a@b". The password is everything
// after the first ":" of the user info, which is why "u:p:q" gives the password "p:q". A port is
// only looked for after a closing "]" when the host is bracketed.
TEST(SplitAuthority, FindsUserPasswordHostAndPort) {
  struct Case {
    std::string_view authority;
    std::string user, password, host, port;
  };
  const Case cases[] = {
      {"h", "", "", "h", ""},
      {"h:8080", "", "", "h", "8080"},
      {"h:", "", "", "h", ""},
      {"u@h", "u", "", "h", ""},
      {"u:p@h", "u", "p", "h", ""},
      {"u:p@h:21", "u", "p", "h", "21"},
      {"u:p:q@h:21", "u", "p:q", "h", "21"},
      {"a@b@h:1", "a@b", "", "h", "1"},
      {"@h", "", "", "h", ""},
      {":p@h", "", "p", "h", ""},
      {"", "", "", "", ""},
      // A ":" inside the brackets of an address literal never starts the port.
      {"[::1]", "", "", "[::1]", ""},
      {"[::1]:8080", "", "", "[::1]", "8080"},
      {"[fe80::1%25eth0]:80", "", "", "[fe80::1%25eth0]", "80"},
      {"u:p@[::1]", "u", "p", "[::1]", ""},
      {"u:p@[2001:db8::7]:2121", "u", "p", "[2001:db8::7]", "2121"},
  };
  for (const Case& c : cases) {
    const TAuthority got = SplitAuthority(c.authority);
    EXPECT_EQ(got.User, c.user) << c.authority;
    EXPECT_EQ(got.Password, c.password) << c.authority;
    EXPECT_EQ(got.Host, c.host) << c.authority;
    EXPECT_EQ(got.Port, c.port) << c.authority;
  }
}

// Once a "?" appears, Document starts after the later of the last "/" and the last "=", so
// "/x?a=1/2/" has an empty document. Without a "?", the document is everything after the last "/".
TEST(SplitUrl, DocumentIsTheTailOfThePath) {
  // Path + Document is always the whole path; a document that also occurs
  // earlier in the path must not cut it there.
  const SplitCase cases[] = {
      {"http://h/2011/1", {"http", "h", "/2011/", "1", "", "", "80"}},
      {"http://h/page/page", {"http", "h", "/page/", "page", "", "", "80"}},
      {"http://h/a.html/b/a.html", {"http", "h", "/a.html/b/", "a.html", "", "", "80"}},
      {"http://h/page.php?id=12&x=1", {"http", "h", "/page.php?id=12&x=", "1", "", "", "80"}},
      {"http://h/?id=12&x=1", {"http", "h", "/?id=12&x=", "1", "", "", "80"}},
      {"http://h/get.php?file=a/b.zip", {"http", "h", "/get.php?file=a/", "b.zip", "", "", "80"}},
      {"http://h/x?a=b", {"http", "h", "/x?a=", "b", "", "", "80"}},
      {"http://h/x?a=1/2/", {"http", "h", "/x?a=1/2/", "", "", "", "80"}},
  };
  for (const auto& c : cases) ExpectSplit(c);
}

// Escapes are decoded before splitting, so "%2f" becomes a real separator and "%23" a fragment
// mark that cuts off "b/c.html".
TEST(SplitUrl, DecodesBeforeSplitting) {
  // The fields hold decoded text, so escapes can look like syntax here; the
  // path sanitiser below is what keeps such addresses inside the project.
  const SplitCase cases[] = {
      {"http://h/a%23b/c.html", {"http", "h", "/", "a", "", "", "80"}},  // "%23" cuts a fragment
      {"http://h/a%2fb", {"http", "h", "/a/", "b", "", "", "80"}},
      {"http://h/%2e%2e/x", {"http", "h", "/../", "x", "", "", "80"}},
      {"http://h/a%20b.html", {"http", "h", "/", "a b.html", "", "", "80"}},
  };
  for (const auto& c : cases) ExpectSplit(c);
}

// A parameter value that is itself an address replaces the outer one only when it is the last
// parameter. It is decoded once, which is why the double-escaped "http%253A" stays a plain
// document.
TEST(SplitUrl, FollowsRedirectorsToTheFinalTarget) {
  const SplitCase cases[] = {
      {"http://r/go?url=http://t:81/a/b.html", {"http", "t", "/a/", "b.html", "", "", "81"}},
      {"http://r/go?url=http%3A%2F%2Ft%2Fa%2Fb.html", {"http", "t", "/a/", "b.html", "", "", "80"}},
      {"http://r/go?x=1&url=ftp://u:p@t/pub/f.zip#top", {"ftp", "t", "/pub/", "f.zip", "u", "p", "21"}},
      // Three and four addresses deep: the innermost one wins.
      {"http://r1/a?u=http://r2/b?v=ftp://t/pub/f.zip", {"ftp", "t", "/pub/", "f.zip", "", "", "21"}},
      {"http://r1/a?u=http://r2/b?v=http://r3/c?w=http://t/d.html",
       {"http", "t", "/", "d.html", "", "", "80"}},
      // A value that only looks like an address once decoded twice is a file name.
      {"http://r/a?u=http%253A%252F%252Ft%252Fd.html",
       {"http", "r", "/a?u=", "http%3A%2F%2Ft%2Fd.html", "", "", "80"}},
      // An address in an earlier parameter is not the target.
      {"http://r/go?url=http://t/a.html&ref=x",
       {"http", "r", "/go?url=http://t/a.html&ref=", "x", "", "", "80"}},
      // The embedded address is judged like any other.
      {"http://r/go?u=HTTP://t/", {}},
  };
  for (const auto& c : cases) ExpectSplit(c);
}

// The extension runs from the last "." of the document, with the dot included, so a name starting
// with "." is entirely extension. Presetting "stale" shows that the extension is cleared when the
// document has none.
TEST(ParseUrl, FindsTheExtensionOfTheDocument) {
  const struct {
    std::string url, document, extension;
  } cases[] = {
      {"http://h/a/b.tar.gz", "b.tar.gz", ".gz"},
      {"http://h/a.b/c", "c", ""},
      {"http://h/x?f=a.zip", "a.zip", ".zip"},
      {"http://h/.htaccess", ".htaccess", ".htaccess"},
      {"http://h/", "", ""},
  };
  for (const auto& c : cases) {
    std::string scheme, host, path, document, extension = "stale", user, password, port;
    ParseUrl(c.url, scheme, host, path, document, extension, user, password, port);
    EXPECT_EQ(document, c.document) << c.url;
    EXPECT_EQ(extension, c.extension) << c.url;
  }
}

// Every output is preset to "x", so any value left behind by a refused address would show.
TEST(ParseUrl, RefusedAddressClearsEveryOutput) {
  std::string scheme = "x", host = "x", path = "x", document = "x", extension = "x", user = "x",
              password = "x", port = "x";
  ParseUrlProc("HTTP://h:81/a.html", scheme, host, path, document, extension, user, password, port);
  for (const std::string* s : {&scheme, &host, &path, &document, &extension, &user, &password, &port}) {
    EXPECT_EQ(*s, "");
  }
}

// UrlDocument keeps a trailing "?". UrlHostPort adds ":port" only when a port is known, so https
// yields the bare host and an unparseable address yields empty. PortSuffix adds ":" unless the
// text already starts with one.
TEST(UrlHelpers, DocumentHostPortAndPortSuffix) {
  EXPECT_EQ(UrlDocument("http://h/a/b.html?"), "b.html?");
  EXPECT_EQ(UrlDocument("http://h/a/"), "");

  const struct {
    std::string_view url, hostPort;
  } hosts[] = {
      {"http://h/", "h:80"}, {"http://h:8080/x", "h:8080"}, {"ftp://u:p@h/", "h:21"}, {"https://h/", "h"},
      {"nonsense", ""},
  };
  for (const auto& c : hosts) EXPECT_EQ(UrlHostPort(c.url), c.hostPort) << c.url;

  const struct {
    std::string_view port, suffix;
  } ports[] = {{"8080", ":8080"}, {":21", ":21"}, {"", ""}, {"::", "::"}};
  for (const auto& c : ports) EXPECT_EQ(PortSuffix(c.port), c.suffix) << c.port;
}

// Every ":" and "?" becomes "@", then only the first "://" is restored. Text without a scheme,
// such as "a:b?c", is therefore mapped throughout.
TEST(UrlToFileNameChars, MapsQueryAndPortMarksButKeepsTheScheme) {
  const struct {
    std::string in, out;
  } cases[] = {
      {"http://h:81/a?b", "http://h@81/a@b"},
      {"h:81/a?b", "h@81/a@b"},
      {"http://h/a?u=http://t/", "http://h/a@u=http@//t/"},  // only the first "://" comes back
      {"a:b?c", "a@b@c"},
      {"", ""},
  };
  for (const auto& c : cases) {
    std::string s = c.in;
    UrlToFileNameChars(s);
    EXPECT_EQ(s, c.out) << c.in;
  }
}

// The entity table holds the four ASCII entities followed by the 96 Latin-1 names in code order,
// 160 to 255. EntityCharMap turns control codes below 32 and code 160 into a blank and leaves
// every other code as it is.
TEST(HtmlEntities, TableAndCharMapAreComplete) {
  const char* latin1[] = {
      "nbsp",   "iexcl",  "cent",   "pound",  "curren", "yen",    "brvbar", "sect",   "uml",    "copy",
      "ordf",   "laquo",  "not",    "shy",    "reg",    "macr",   "deg",    "plusmn", "sup2",   "sup3",
      "acute",  "micro",  "para",   "middot", "cedil",  "sup1",   "ordm",   "raquo",  "frac14", "frac12",
      "frac34", "iquest", "Agrave", "Aacute", "Acirc",  "Atilde", "Auml",   "Aring",  "AElig",  "Ccedil",
      "Egrave", "Eacute", "Ecirc",  "Euml",   "Igrave", "Iacute", "Icirc",  "Iuml",   "ETH",    "Ntilde",
      "Ograve", "Oacute", "Ocirc",  "Otilde", "Ouml",   "times",  "Oslash", "Ugrave", "Uacute", "Ucirc",
      "Uuml",   "Yacute", "THORN",  "szlig",  "agrave", "aacute", "acirc",  "atilde", "auml",   "aring",
      "aelig",  "ccedil", "egrave", "eacute", "ecirc",  "euml",   "igrave", "iacute", "icirc",  "iuml",
      "eth",    "ntilde", "ograve", "oacute", "ocirc",  "otilde", "ouml",   "divide", "oslash", "ugrave",
      "uacute", "ucirc",  "uuml",   "yacute", "thorn",  "yuml"};
  // This keeps the literal list at exactly 96 names, so the 160 + k numbering below lines up with
  // the table.
  static_assert(std::size(latin1) == 96);
  std::vector<std::pair<std::string, int>> expected = {{"quot", 34}, {"amp", 38}, {"lt", 60}, {"gt", 62}};
  for (int k = 0; k < 96; ++k) expected.emplace_back(latin1[k], 160 + k);
  ASSERT_EQ(HtmlEntityTable.size(), expected.size());
  for (std::size_t k = 0; k < expected.size(); ++k) {
    EXPECT_EQ(HtmlEntityTable[k].Name, "&" + expected[k].first + ";") << k;
    EXPECT_EQ(HtmlEntityTable[k].Numeric, "&#" + std::to_string(expected[k].second) + ";") << k;
  }
  // Checks all 256 slots of the map, not just the ones the entity table refers to.
  for (int n = 0; n < 256; ++n) EXPECT_EQ(EntityCharMap[n], (n < 32 || n == 160) ? 32 : n) << n;
}

TEST(HtmlEntities, EveryNamedEntityDecodesToItsByte) {
  for (std::size_t k = 0; k < HtmlEntityTable.size(); ++k) {
    // The first four entries take their code from Numeric after "&#", and later entries are at 160
    // + (k - 4). For example, k = 4 gives 160, which the map turns into a blank.
    const int code = k < 4 ? std::stoi(std::string(HtmlEntityTable[k].Numeric.substr(2))) : 156 + int(k);
    const std::string decoded = DecodeHtmlEntities(std::string(HtmlEntityTable[k].Name) + "x");
    EXPECT_EQ(decoded, std::string(1, char(EntityCharMap[code])) + "x") << HtmlEntityTable[k].Name;
  }
}

// Decimal forms of up to three digits and hex forms of up to two digits are decoded when the value
// is at most 255, and the result goes through EntityCharMap, so "&#9;" becomes a blank. Names are
// case-sensitive and need a ";" that is not the last character. A numeric form may also end at a
// blank, which is consumed with it.
TEST(HtmlEntities, DecodesNamedAndNumericForms) {
  const struct {
    std::string in, out;
  } cases[] = {
      {"a&amp;b", "a&b"},
      {"&#65;x", "Ax"},
      {"&#x41;x", "Ax"},
      {"&#X41;x", "Ax"},
      {"&#065;x", "Ax"},
      {"a&#9;b", "a b"},
      {"&#0;x", " x"},
      {"&#160;x", " x"},
      {"&#xff;x", "\xFFx"},
      {"&lt;&gt;&quot;x", "<>\"x"},
      {"&#65 x", "Ax"},        // a blank ends an entity and goes with it
      {"&amp;lt;x", "&lt;x"},  // decoded once, not twice
      {"&&amp;x", "&&x"},
      {"a&amp;&#66;c", "a&Bc"},
      // Left as written.
      {"&#1234;x", "&#1234;x"},
      {"&#0065;x", "&#0065;x"},
      {"&#256;x", "&#256;x"},
      {"&#999;x", "&#999;x"},
      {"&#xFFF;x", "&#xFFF;x"},
      {"&#x;x", "&#x;x"},
      {"&#;x", "&#;x"},
      {"&# x", "&# x"},
      {"&#-1;x", "&#-1;x"},
      {"&#+65;x", "&#+65;x"},
      {"a&amp;", "a&amp;"},  // its ";" is the last character
      {"&AMP;x", "&AMP;x"},
      {"&amp x", "&amp x"},  // a named entity needs its ";"
      {"&bogus;x", "&bogus;x"},
      {"&", "&"},
      {"no entity", "no entity"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(DecodeHtmlEntities(c.in), c.out) << c.in;
}

// Surrounding whitespace is trimmed, "." and ".." segments are resolved and spaces are escaped.
// When canonicalisation fails, only the trimmed input comes back.
TEST(CanonicalizeUrl, CanonicalisesOrFallsBackToTheTrimmedInput) {
  // A 2100-character path makes the canonicaliser refuse the address, so the trimmed input must
  // return unchanged.
  const std::string tooLong = "http://h/" + std::string(2100, 'a');
  const struct {
    std::string in, out;
  } cases[] = {
      {"  http://h/a b/../c  ", "http://h/c"},
      {"http://h/x y/./z\t\r\n", "http://h/x%20y/z"},
      {"http://h/a%20b", "http://h/a%20b"},
      // Refused by the system: the input comes back trimmed and otherwise as it was.
      {" no scheme/../x \t", "no scheme/../x"},
      {"http://h/\x01x/../y ", "http://h/\x01x/../y"},
      {"  " + tooLong + "  ", tooLong},
  };
  for (const auto& c : cases) EXPECT_EQ(CanonicalizeUrl(c.in), c.out) << c.in;
}

// What every name produced by the sanitiser must obey.
void ExpectSafeName(const std::string& name, const std::string& from) {
  // Rules every produced name must obey: it is non-empty, it is not a dot name, and it contains no
  // control code, DEL, slash, backslash or "%".
  EXPECT_FALSE(name.empty()) << from;
  EXPECT_NE(name, ".") << from;
  EXPECT_NE(name, "..") << from;
  for (const char ch : name) {
    const auto c = static_cast<unsigned char>(ch);
    EXPECT_TRUE(c >= 0x20 && c != 0x7F && c != '/' && c != '\\' && c != '%') << from << " -> " << name;
  }
  // A name that UrlDecode leaves unchanged cannot be turned into a separator or ".." by a later
  // decoding step.
  EXPECT_EQ(UrlDecode(name), name) << from;
}

// The input is decoded once and each decoded unsafe character becomes "_". A name of only one or
// two dots gets one "_" per dot, and an empty result becomes "_". For example, "%252e" decodes to
// "%2e", whose "%" becomes "_", giving "_2e".
TEST(PathSanitiser, MakesOneSafeName) {
  const struct {
    std::string in, out;
  } cases[] = {
      {"page.html", "page.html"},
      {"a b:80?x=1", "a b:80?x=1"},
      {"\xE9t\xE9", "\xE9t\xE9"},
      {"...", "..."},
      {"..a", "..a"},
      {"", "_"},
      {".", "_"},
      {"..", "__"},
      {"%2e", "_"},
      {"%2e%2E", "__"},
      {"%2e.", "__"},
      {"a/b", "a_b"},
      {"a%2fb", "a_b"},
      {"a\\b", "a_b"},
      {"a%5Cb", "a_b"},
      {"..%2f..%2fetc", ".._.._etc"},
      {"a\0b"s, "a_b"},
      {"a%00b", "a_b"},
      {"a\x01\x1f\x7f", "a___"},
      {"%252e%252e", "_2e_2e"},  // a later decoding cannot turn it into ".."
      {"100%", "100_"},
      {"%zz", "_"},
  };
  for (const auto& c : cases) {
    const std::string got = SanitizePathSegment(c.in);
    EXPECT_EQ(got, c.out) << c.in;
    ExpectSafeName(got, c.in);
  }
}

// Splitting is done on "/" and "\" before decoding, so an escaped slash never splits. Empty and
// "." segments are dropped, and a ".." (decoded or not) removes the previous segment but never
// climbs above the start. For example, "/get.php?file=../../x/" leaves only "x".
TEST(PathSanitiser, TurnsAUrlPathIntoSafeSegments) {
  using Segments = std::vector<std::string>;
  const struct {
    std::string in;
    Segments out;
  } cases[] = {
      {"/dir/sub/", {"dir", "sub"}},
      {"/dir/page.html", {"dir", "page.html"}},
      {"", {}},
      {"/", {}},
      {"..", {}},
      {"a/../../b", {"b"}},
      {"/../../etc/passwd", {"etc", "passwd"}},
      {"/a/%2e%2e/b", {"b"}},
      {"/a/%2E./%2e/b", {"b"}},
      {"/a/%2e%2e%2fb", {"a", ".._b"}},  // an escaped "/" never splits
      {"/a%2fb/c", {"a_b", "c"}},
      {"/a\\..\\..\\b\\", {"b"}},
      {"/a%5c..%5cb", {"a_.._b"}},
      {"//a///b//", {"a", "b"}},
      {"/./a/./", {"a"}},
      {"/a%00b/\x01/"s, {"a_b", "_"}},
      {"/a\0/b"s, {"a_", "b"}},
      {"/get.php?file=../../x/", {"x"}},
      {"/%252e%252e/x", {"_2e_2e", "x"}},
  };
  for (const auto& c : cases) {
    const Segments got = UrlPathToSafeSegments(c.in);
    EXPECT_EQ(got, c.out) << c.in;
    for (const auto& s : got) ExpectSafeName(s, c.in);
  }
  // The safe segments are joined with "/", with no leading or trailing slash, and the result is
  // empty when every segment vanishes.
  EXPECT_EQ(UrlPathToSafeRelativePath("/dir/sub/"), "dir/sub");
  EXPECT_EQ(UrlPathToSafeRelativePath("/../"), "");
  EXPECT_EQ(UrlPathToSafeRelativePath("a"), "a");
}

// The host and port are sanitised as one segment, so a host such as "h%2f..%2f.." cannot climb. An
// empty document falls back to "default.htm".
TEST(PathSanitiser, NoAddressMapsOutsideTheProjectFolder) {
  // The whole road: split the address, name the site folder and the path, then
  // let the later steps map ":" and "?" and decode once more.
  const std::string hostile[] = {
      "http://h/../../../etc/passwd",
      "http://h/%2e%2e/%2e%2e/etc/passwd",
      "http://h/a%2f..%2f..%2f..%2fetc",
      "http://h/x?file=../../../../etc/passwd",
      "http://h/x?file=..",
      "http://h/%252e%252e/%252e%252e/x",
      "http://../../x",
      "https://../x",
      "https://%2e%2e/x",
      "http://h%2f..%2f../x",
      "http://h/a\\..\\..\\..\\b",
      "http://h/a%5c..%5c..%5cb",
      "http://h/a%00/../../b",
      "http://r/go?u=http://..%2f..%2f/%2e%2e/x",
  };
  const std::filesystem::path root = "/project/site";
  for (const auto& url : hostile) {
    const TUrlComponent c = SplitUrl(url);
    std::string relative = SanitizePathSegment(c.Host + PortSuffix(c.Port));
    const std::string folders = UrlPathToSafeRelativePath(c.Path);
    if (!folders.empty()) relative += "/" + folders;
    relative += "/" + SanitizePathSegment(c.Document.empty() ? "default.htm" : c.Document);
    UrlToFileNameChars(relative);
    relative = UrlDecode(relative);
    // lexically_normal resolves any ".." left in the name, so an escape from the root shows up as
    // a leading ".." in the relative form below.
    const auto full = (root / relative).lexically_normal();
    const auto back = full.lexically_relative(root);
    EXPECT_FALSE(back.empty()) << url;
    // An address mapping outside the root would make the first element of the relative path "..".
    EXPECT_NE(*back.begin(), "..") << url << " -> " << full;
    // A NUL in the file name would cut it short at the system call.
    EXPECT_EQ(relative.find('\0'), std::string::npos) << url;
  }
}

}  // namespace
}  // namespace quarrion
