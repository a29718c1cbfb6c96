#include <gtest/gtest.h>

#include <string>

#include "net/UrlSplit.h"

namespace quarrion {
namespace {

struct TSplit {
  std::string Proto, User, Pass, Host, Port, Path;
  bool operator==(const TSplit&) const = default;
};

std::ostream& operator<<(std::ostream& os, const TSplit& s) {
  return os << "{proto '" << s.Proto << "' user '" << s.User << "' pass '" << s.Pass << "' host '" << s.Host
            << "' port '" << s.Port << "' path '" << s.Path << "'}";
}

TSplit Split(const std::string& url, const std::string& basePath = "") {
  TSplit s;
  s.Path = basePath;
  // Stale values in the outputs must not survive.
  s.Proto = s.User = s.Pass = s.Host = s.Port = "stale";
  RelativeToAbsoluteUrl(url, s.Proto, s.User, s.Pass, s.Host, s.Port, s.Path);
  return s;
}

TEST(UrlSplit, SplitsAddressesIntoTheirParts) {
  const struct {
    const char* url;
    TSplit want;
  } cases[] = {
      {"http://joe:secret@www.example.com:8080/dir/page.html?a=1&b=/c",
       {"http", "joe", "secret", "www.example.com", "8080", "/dir/page.html?a=1&b=/c"}},
      {"www.example.com/dir/file.zip", {"", "", "", "www.example.com", "", "/dir/file.zip"}},
      {"www.example.com?q=1", {"", "", "", "www.example.com", "", "?q=1"}},
      {"/dir/page.html", {"http", "", "", "", "", "/dir/page.html"}},
      {"HTTP://WWW.Example.COM/Path", {"http", "", "", "WWW.Example.COM", "", "/Path"}},
      {"ftp://user@ftp.example.com/pub/", {"ftp", "user", "", "ftp.example.com", "", "/pub/"}},
      {"http://host", {"http", "", "", "host", "", ""}},
      {"http://host:81", {"http", "", "", "host", "81", ""}},
      {"http://user:p@ss@host/", {"http", "user", "p@ss", "host", "", "/"}},
      {"http://user:pw@host", {"http", "user", "pw", "host", "", ""}},
      // A blank makes the text before "://" no scheme: host up to the ":", the rest is path.
      {"my host://x/y", {"http", "", "", "my host", "", "//x/y"}},
      {"/go?to=http://elsewhere/", {"http", "", "", "", "", "/go?to=http://elsewhere/"}},
      {"http:/only/a/path", {"http", "", "", "", "", "/only/a/path"}},
      {"mailto:someone@example.com", {"mailto", "someone", "", "example.com", "", ""}},
      {"svn+ssh://h/r", {"svn+ssh", "", "", "h", "", "/r"}},
      // "#" is the caller's to cut.
      {"http://h/p#frag", {"http", "", "", "h", "", "/p#frag"}},
      {"", {"", "", "", "", "", ""}},
  };
  for (const auto& c : cases) EXPECT_EQ(Split(c.url, "/base/page.html"), c.want) << c.url;
}

TEST(UrlSplit, ResolvesDotFormsAgainstTheBasePath) {
  const struct {
    const char* url;
    const char* base;
    const char* path;
  } cases[] = {
      {"./x.html", "/a/b/c.html", "/a/b/x.html"},
      {"./", "/a/b/", "/a/b/"},
      {"../x.html", "/a/b/c.html", "/a/x.html"},
      {"../../x.html", "/a/b/c.html", "/x.html"},
      {"../x.html", "/a/b/", "/a/x.html"},
      {"../../../../x.html", "/a/b/c.html", "/x.html"},  // above the root stays at the root
      {"./x", "", "/x"},
      {"../x", "", "/x"},
      {"./x", "page.html", "/x"},
      // A "/" inside the base's query is no folder of it.
      {"./x", "/a/page?from=/y/z", "/a/x"},
      {"../x", "/a/b/page?from=/y/z/w", "/a/x"},
      {"./x?q=../y", "/a/b", "/a/x?q=../y"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Split(c.url, c.base), (TSplit{"", "", "", "", "", c.path})) << c.url << " against " << c.base;
  }
}

TEST(UrlSplit, NetworkPathReferenceNamesAHost) {
  EXPECT_EQ(Split("//cdn.example.com/lib.js"), (TSplit{"http", "", "", "cdn.example.com", "", "/lib.js"}));
  EXPECT_EQ(Split("//cdn.example.com:8080"), (TSplit{"http", "", "", "cdn.example.com", "8080", ""}));
  EXPECT_EQ(Split("/"), (TSplit{"http", "", "", "", "", "/"}));
}

TEST(UrlSplit, BracketedAddressKeepsItsColons) {
  EXPECT_EQ(Split("http://[::1]:8080/x"), (TSplit{"http", "", "", "[::1]", "8080", "/x"}));
  EXPECT_EQ(Split("http://[::1]/x"), (TSplit{"http", "", "", "[::1]", "", "/x"}));
}

TEST(UrlSplit, BasePathIsTheTextUpToTheLastSlashBeforeTheQuery) {
  const struct {
    const char* url;
    const char* base;
  } cases[] = {
      {"/a/b/c.html", "/a/b/"},
      {"/a/b/c.cgi?x=/y/z", "/a/b/"},
      {"/a/b/", "/a/b/"},
      {"page.html", ""},
      {"", ""},
      {"?q=/x", ""},
      {"http:page", "http:"},
      {"http://h/a?b", "http://h/"},
  };
  for (const auto& c : cases) EXPECT_EQ(UrlBasePath(c.url), c.base) << c.url;
}

}  // namespace
}  // namespace quarrion
