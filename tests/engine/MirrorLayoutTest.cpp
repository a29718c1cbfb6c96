/*
 * Checks how a parsed, normalized address becomes a local mirror layout: a host-and-port folder,
 * path folders, a file name and a separate type name. Also checks the helpers that shorten and
 * number local names, keep paths inside a folder, build relative links and escape text written
 * into pages. SitePath flattens a layout into one string, so each table row is a single literal.
 * The first test also checks that MirrorTypeNameOf agrees with MirrorLayoutOf on every row; no
 * test shares state with another.
 */
#include <gtest/gtest.h>

#include <string>

#include "engine/MirrorLayout.h"

namespace quarrion {
namespace {

std::string SitePath(const char* url) {
  TUri uri;
  // EXPECT rather than ASSERT: gtest's fatal assertions return from the function and can only be
  // used in one returning void, so a parse failure is reported and the layout is still attempted.
  EXPECT_TRUE(ParseUriReference(url, uri)) << url;
  NormalizeUri(uri);
  TLocalLayout layout;
  if (!MirrorLayoutOf(uri, "default.htm", layout)) return "<none>";
  std::string path;
  for (const std::string& folder : layout.Folders) path += folder + "/";
  return path + layout.FileName + " [" + layout.TypeName + "]";
}

// The rows trace the rules. The port always joins the host with "@", and a non-http scheme goes in
// front ("ftp@f@21"). Empty path segments vanish. A last name without an extension gets ".htm" in
// the file name while the type name keeps it bare ("a" gives "a.htm [a]"). The query's "?" is
// written "@". A query value that is a whole address is laid out under that address's host, unless
// that host is empty or no name: then it stays in the query folder, with ".." written "__".
TEST(MirrorLayoutOf, LaysOutSitesFoldersAndNames) {
  // Escapes are decoded once. "%20" becomes a blank, and "%3A" a ":" that the file name writes as
  // "@". "%25", "%2F" and the "%" left by "%252e" become "_", so an encoded slash never splits a
  // folder and a doubly encoded dot pair never climbs. The type name keeps the decoded text, as in
  // "100%.html" and "a/b.html".
  const struct {
    const char* url;
    const char* path;
  } cases[] = {
      {"http://h/", "h@80/default.htm [default.htm]"},
      {"http://h/a/b/c.gif", "h@80/a/b/c.gif [c.gif]"},
      {"http://h:8080/a", "h@8080/a.htm [a]"},
      {"ftp://f/pub/x.tar.gz", "ftp@f@21/pub/x.tar.gz [x.tar.gz]"},
      {"ftp://f:2121/", "ftp@f@2121/default.htm [default.htm]"},
      {"http://h/a//b///c.html", "h@80/a/b/c.html [c.html]"},
      {"http://h/get.php?file=a/b.zip", "h@80/get.php@file=a/b.zip [b.zip]"},
      {"http://h/p?x=1&y=2", "h@80/p@x=1&y=/2.htm [2]"},
      {"http://h/p?x", "h@80/p@x.htm [p?x]"},
      {"http://h/p?x=", "h@80/p@x=/default.htm [default.htm]"},
      {"http://h/go?to=http://t/a/b.html", "h@80/t@80/a/b.html [b.html]"},
      {"http://h/go?to=http%3A%2F%2Ft%3A81%2Fz.png", "h@80/t@81/z.png [z.png]"},
      {"http://h/go?to=http://h:80/a/b.html", "h@80/a/b.html [b.html]"},
      {"http://h/go?u=http://../x.bin", "h@80/go@u=http@/__/x.bin [x.bin]"},
      {"http://h/go?to=http://", "h@80/go@to=http@/default.htm [default.htm]"},
      {"http://h/100%25.html", "h@80/100_.html [100%.html]"},
      {"http://h/a%20b/c%3Ad.html", "h@80/a b/c@d.html [c:d.html]"},
      {"http://h/%252e%252e/x", "h@80/_2e_2e/x.htm [x]"},
      {"http://h/a%2Fb.html", "h@80/a_b.html [a/b.html]"},
      {"http://h/.hidden", "h@80/.hidden [.hidden]"},
      {"http://h/dir.d/", "h@80/dir.d/default.htm [default.htm]"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(SitePath(c.url), c.path) << c.url;
    // The type name alone, as a known address's link needs it, is the same.
    TUri uri;
    ASSERT_TRUE(ParseUriReference(c.url, uri));
    NormalizeUri(uri);
    TLocalLayout layout;
    // Starts as a value no row expects, so a call that reports success without writing the type
    // name fails the comparison below.
    std::string typeName = "left over";
    ASSERT_TRUE(MirrorLayoutOf(uri, "default.htm", layout));
    ASSERT_TRUE(MirrorTypeNameOf(uri, "default.htm", typeName)) << c.url;
    EXPECT_EQ(typeName, layout.TypeName) << c.url;
  }
}

// A host that is missing or names nothing (empty, dots alone, an empty label, a leading hyphen, a
// blank, or dots that appear only after decoding) gives neither a layout nor a type name.
TEST(MirrorLayoutOf, NeedsAHostThatNamesOne) {
  TUri uri;
  TLocalLayout layout;
  ASSERT_TRUE(ParseUriReference("http:///x", uri));
  EXPECT_FALSE(MirrorLayoutOf(uri, "d.htm", layout));
  for (const char* url : {"http://../x.bin", "http://./x.bin", "http://[..]/x.bin", "http://%2e%2e/x.bin",
                          "http://a..b/x", "http://-a/x", "http://a b/x"}) {
    ASSERT_TRUE(ParseUriReference(url, uri)) << url;
    EXPECT_FALSE(MirrorLayoutOf(uri, "d.htm", layout)) << url;
    std::string typeName;
    EXPECT_FALSE(MirrorTypeNameOf(uri, "d.htm", typeName)) << url;
  }
  // A relative reference parses, but with no host it is refused the same way.
  ASSERT_TRUE(ParseUriReference("x.html", uri));
  EXPECT_FALSE(MirrorLayoutOf(uri, "d.htm", layout));
}

// The default name is taken as text, not decoded: its "/" and "%" are written "_" as in a path, so
// "../in%41dex.htm" cannot climb.
TEST(MirrorLayoutOf, DefaultNameIsTakenAsPlainText) {
  TUri uri;
  ASSERT_TRUE(ParseUriReference("http://h/", uri));
  TLocalLayout layout;
  ASSERT_TRUE(MirrorLayoutOf(uri, "../in%41dex.htm", layout));
  EXPECT_EQ(layout.FileName, ".._in_41dex.htm");
  // An empty default name still yields a file name, "_", never an empty one.
  ASSERT_TRUE(MirrorLayoutOf(uri, "", layout));
  EXPECT_EQ(layout.FileName, "_");
}

// A 305-byte name is cut to exactly kMaxLocalNameBytes with ".html" kept. The cut is the same on
// every call, and two names that differ only past the cut still come out different.
TEST(ShortenLocalName, CutsConsistentlyAndKeepsTheExtension) {
  const std::string a = std::string(300, 'a') + ".html";
  const std::string shortA = ShortenLocalName(a);
  EXPECT_EQ(shortA.size(), kMaxLocalNameBytes);
  EXPECT_TRUE(shortA.ends_with(".html"));
  EXPECT_EQ(ShortenLocalName(a), shortA);
  EXPECT_NE(ShortenLocalName(std::string(300, 'a') + "b.html"), shortA);
  EXPECT_EQ(ShortenLocalName("short.html"), "short.html");
  // An overlong extension is not kept apart.
  EXPECT_LE(ShortenLocalName("x." + std::string(300, 'e')).size(), kMaxLocalNameBytes);
  // A multi-byte character is never cut in two.
  std::string utf8;
  // 400 bytes of one two-byte sequence plus ".txt" must be cut. The "~" has to land at an even
  // offset, which is a sequence boundary here because the name starts with a whole sequence.
  for (int i = 0; i < 200; ++i) utf8 += "\xC3\xA9";
  const std::string cut = ShortenLocalName(utf8 + ".txt");
  const std::size_t tilde = cut.find('~');
  ASSERT_NE(tilde, std::string::npos);
  EXPECT_EQ(tilde % 2, 0u);
  // Numbered names stay short too.
  EXPECT_LE(NumberedFileName(shortA, 123456).size(), kMaxLocalNameBytes);
  EXPECT_EQ(NumberedFileName("a.b.html", 3), "a.b3.html");
  EXPECT_EQ(NumberedFileName("noext", 2), "noext2");
  EXPECT_EQ(NumberedFolderName("v1.0", 1), "v1.01");
}

// Strictly below means at least one more plain name after the folder. These are refused: equality,
// a shared prefix such as "/pa", any ".", ".." or empty segment, a trailing "/", an empty folder
// and a relative path. "..a" is an ordinary name.
TEST(IsInsideFolder, AcceptsOnlyPathsStrictlyBelow) {
  const struct {
    const char* folder;
    const char* path;
    bool inside;
  } cases[] = {
      {"/p", "/p/a", true},          {"/p/", "/p/a/b.html", true}, {"/p", "/p", false},
      {"/p", "/p/", false},          {"/p", "/pa/b", false},       {"/p", "/p/../x", false},
      {"/p", "/p/a/../../x", false}, {"/p", "/p/./a", false},      {"/p", "/p//a", false},
      {"/p", "/p/a/", false},        {"", "/p/a", false},          {"/", "/a", true},
      {"/p", "/etc/passwd", false},  {"/p", "p/a", false},         {"/p", "/p/..a/b", true},
  };
  for (const auto& c : cases)
    EXPECT_EQ(IsInsideFolder(c.folder, c.path), c.inside) << c.folder << " " << c.path;
}

// Leading folders shared by both paths are dropped, compared case-sensitively, and each remaining
// folder of `from` costs one "../". From "/p/a/page.htm" to "x.htm" the from side has folders "",
// "p" and "a", so there are three climbs. Blanks, "#", "?", "%" and both quote marks in the target
// are percent-encoded, and a trailing "/" is kept.
TEST(RelativeLinkBetween, ClimbsOnlyWhatIsNotShared) {
  const struct {
    const char* from;
    const char* to;
    const char* link;
  } cases[] = {
      {"/p/h@80/a/page.htm", "/p/h@80/a/x.htm", "x.htm"},
      {"/p/h@80/a/page.htm", "/p/h@80/b/x.htm", "../b/x.htm"},
      {"/p/h@80/a/b/page.htm", "/p/h@80/x.htm", "../../x.htm"},
      {"/p/h@80/page.htm", "/p/h@80/a/b/x.htm", "a/b/x.htm"},
      {"/p/h@80/a/page.htm", "/p/o@80/a/x.htm", "../../o@80/a/x.htm"},
      {"/p/h@80/a/page.htm", "/p/h@80/a/page.htm", "page.htm"},
      {"/p/h@80/A/page.htm", "/p/h@80/a/x.htm", "../a/x.htm"},
      {"/p/h@80/a/page.htm", "/p/h@80/a/a b#c?d%e\"f'g.htm", "a%20b%23c%3Fd%25e%22f%27g.htm"},
      // Paths without folders on either side.
      {"page.htm", "a/x.htm", "a/x.htm"},
      {"/p/a/page.htm", "x.htm", "../../../x.htm"},
      {"/p/a/", "/p/a/b/", "b/"},
  };
  for (const auto& c : cases) EXPECT_EQ(RelativeLinkBetween(c.from, c.to), c.link) << c.to;
}

// Each escaper serves one context. An address keeps "?", "&", "#" and "=" but encodes blanks,
// quotes, angle brackets, backtick and backslash. A script string backslash-escapes quotes,
// backslash and newline and writes "<" as a hex escape. An attribute value always escapes "&" and
// only the quote it is delimited by, 0 meaning unquoted. Quotes are needed for empty values,
// blanks and apostrophes, not for "=" or "&".
TEST(PageText, EscapesForAddressesScriptsAndAttributes) {
  EXPECT_EQ(EncodeUrlForPage("http://h/a b\"c'd<e>f`g\\h?x=1&y#z"),
            "http://h/a%20b%22c%27d%3Ce%3Ef%60g%5Ch?x=1&y#z");
  EXPECT_EQ(EscapeScriptString("a'b\"c\\d\n<"), "a\\'b\\\"c\\\\d\\n\\x3C");
  EXPECT_EQ(EscapeForAttribute("a&b\"c'd", '"'), "a&amp;b&quot;c'd");
  EXPECT_EQ(EscapeForAttribute("a&b\"c'd", '\''), "a&amp;b\"c&#39;d");
  EXPECT_EQ(EscapeForAttribute("a&b", 0), "a&amp;b");
  EXPECT_TRUE(NeedsAttributeQuotes("a b"));
  EXPECT_TRUE(NeedsAttributeQuotes(""));
  EXPECT_TRUE(NeedsAttributeQuotes("a'b"));
  EXPECT_FALSE(NeedsAttributeQuotes("a=b&c"));
}

}  // namespace
}  // namespace quarrion
