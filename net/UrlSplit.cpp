/*
 * Breaks a URL into scheme, user, password, host, port and path. Relative "./" and "../"
 * references are resolved against the previous path before anything else. Other forms pick a
 * scheme, then split the rest at the first "/" or "?" into an authority, handed to SplitAuthority,
 * and a path. UrlBasePath gives the directory part of a URL.
 */
#include "net/UrlSplit.h"

#include <utility>

#include "foundation/AsciiText.h"
#include "foundation/uUrlParser.h"

namespace quarrion {

namespace {

bool IsSchemeChar(char ch) {
  return (ch >= 'a' && ch <= 'z') || (ch >= '0' && ch <= '9') || ch == '+' || ch == '-' || ch == '.';
}

// The folder of a base path: up to and including its last "/", or "/" when it
// has none. A query of the base is no part of its folder, however many "/" it
// holds.
std::string BaseFolder(std::string_view base) {
  // Example: "/a/b.cgi?x=/y" becomes "/a/b.cgi" and then "/a/".
  base = base.substr(0, base.find('?'));
  const auto slash = base.rfind('/');
  return slash == std::string_view::npos ? std::string("/") : std::string(base.substr(0, slash + 1));
}

}  // namespace

void RelativeToAbsoluteUrl(std::string_view url, std::string& proto, std::string& user, std::string& pass,
                           std::string& host, std::string& port, std::string& path) {
  // `path` is both input and output, so the base is copied before the outputs are cleared.
  const std::string base = path;
  for (std::string* out : {&proto, &user, &pass, &host, &port, &path}) out->clear();
  if (url.empty()) return;

  if (url.starts_with("./")) {
    path = BaseFolder(base) + std::string(url.substr(2));
    return;
  }
  // The first "../" always climbs one level. Each further one drops the trailing "/" and takes the
  // folder again. Example: base "/a/b/c.html" with "../../x" goes "/a/b/", "/a/", "/" and gives
  // "/x". At the root, "" folds back to "/", so extra "../" stay there.
  if (url.starts_with("../")) {
    std::string folder = BaseFolder(base);
    std::string_view rest = url.substr(3);
    for (;;) {
      folder.pop_back();
      folder = BaseFolder(folder);
      if (!rest.starts_with("../")) break;
      rest.remove_prefix(3);
    }
    path = folder + std::string(rest);
    return;
  }

  std::string_view rest = url;
  bool hasScheme = false;
  if (const auto sep = url.find("://"); sep != std::string_view::npos) {
    const std::string scheme = LowerCase(url.substr(0, sep));
    bool valid = true;
    for (const char ch : scheme) valid = valid && IsSchemeChar(ch);
    if (valid) {
      proto = scheme;
      rest = url.substr(sep + 3);
      hasScheme = true;
    } else {
      proto = "http";
    }
  }

  if (!hasScheme) {
    if (url.starts_with("//")) {
      // A reference that names a host but no scheme.
      proto = "http";
      rest = url.substr(2);
    } else if (url.starts_with("/")) {
      proto = "http";
      path = url;
      return;
    } else if (StartsWithNoCase(url, "http:")) {
      proto = "http";
      if (url.size() > 6 && url[6] != '/') {
        path = url.substr(5);
        return;
      }
      rest = url.size() > 6 ? url.substr(6) : std::string_view();
    } else if (StartsWithNoCase(url, "mailto:")) {
      proto = "mailto";
      rest = url.substr(7);
    }
  }

  // Text with no scheme that none of the forms above matched, such as "page.html", arrives here
  // whole and is taken as the authority.
  const std::size_t pathStart = rest.find_first_of("/?");
  std::string_view authority = rest;
  if (pathStart != std::string_view::npos) {
    path = rest.substr(pathStart);
    authority = rest.substr(0, pathStart);
  }
  TAuthority parts = SplitAuthority(authority);
  user = std::move(parts.User);
  pass = std::move(parts.Password);
  host = std::move(parts.Host);
  port = std::move(parts.Port);
}

std::string UrlBasePath(std::string_view url) {
  // Example: "/a/b.cgi?q=/z" gives "/a/". A "/" or ":" inside the query is never used.
  const std::size_t query = url.find('?');
  const std::string_view head = url.substr(0, query);
  const std::size_t end = head.find_last_of("/:");
  return end == std::string_view::npos ? std::string() : std::string(head.substr(0, end + 1));
}

}  // namespace quarrion
