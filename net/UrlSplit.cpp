#include "net/UrlSplit.h"

namespace quarrion {

namespace {

bool IsSchemeChar(char ch) {
  return (ch >= 'a' && ch <= 'z') || (ch >= '0' && ch <= '9') || ch == '+' || ch == '-' || ch == '.';
}

std::string Lower(std::string_view text) {
  std::string out(text);
  for (char& ch : out) {
    if (ch >= 'A' && ch <= 'Z') ch = static_cast<char>(ch - 'A' + 'a');
  }
  return out;
}

bool StartsWithNoCase(std::string_view text, std::string_view prefix) {
  return text.size() >= prefix.size() && Lower(text.substr(0, prefix.size())) == prefix;
}

// The folder of a base path: up to and including its last "/", or "/" when it
// has none. A query of the base is no part of its folder, however many "/" it
// holds.
std::string BaseFolder(std::string_view base) {
  base = base.substr(0, base.find('?'));
  const auto slash = base.rfind('/');
  return slash == std::string_view::npos ? std::string("/") : std::string(base.substr(0, slash + 1));
}

void SplitAuthority(std::string_view authority, std::string& user, std::string& pass, std::string& host,
                    std::string& port) {
  std::size_t colon = authority.rfind(':');
  const std::size_t at = authority.rfind('@');
  // A ":" inside a bracketed address literal is not the port separator.
  const std::size_t bracket = authority.rfind(']');
  if (colon != std::string_view::npos && bracket != std::string_view::npos && colon < bracket) {
    colon = std::string_view::npos;
  }

  std::string_view userPart;
  bool hasUser = false;
  if (colon == std::string_view::npos && at == std::string_view::npos) {
    host = authority;
  } else if (colon != std::string_view::npos && (at == std::string_view::npos || colon > at)) {
    port = authority.substr(colon + 1);
    const std::size_t hostStart = at == std::string_view::npos ? 0 : at + 1;
    host = authority.substr(hostStart, colon - hostStart);
    if (at != std::string_view::npos) {
      userPart = authority.substr(0, at);
      hasUser = true;
    }
  } else {
    host = authority.substr(at + 1);
    userPart = authority.substr(0, at);
    hasUser = true;
  }

  if (!hasUser) return;
  const std::size_t sep = userPart.find(':');
  if (sep == std::string_view::npos) {
    user = userPart;
  } else {
    user = userPart.substr(0, sep);
    pass = userPart.substr(sep + 1);
  }
}

}  // namespace

void RelativeToAbsoluteUrl(std::string_view url, std::string& proto, std::string& user, std::string& pass,
                           std::string& host, std::string& port, std::string& path) {
  const std::string base = path;
  for (std::string* out : {&proto, &user, &pass, &host, &port, &path}) out->clear();
  if (url.empty()) return;

  if (url.starts_with("./")) {
    path = BaseFolder(base) + std::string(url.substr(2));
    return;
  }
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
    const std::string scheme = Lower(url.substr(0, sep));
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

  const std::size_t pathStart = rest.find_first_of("/?");
  std::string_view authority = rest;
  if (pathStart != std::string_view::npos) {
    path = rest.substr(pathStart);
    authority = rest.substr(0, pathStart);
  }
  SplitAuthority(authority, user, pass, host, port);
}

std::string UrlBasePath(std::string_view url) {
  const std::size_t query = url.find('?');
  const std::string_view head = url.substr(0, query);
  const std::size_t end = head.find_last_of("/:");
  return end == std::string_view::npos ? std::string() : std::string(head.substr(0, end + 1));
}

bool IsHexDigit(char ch) {
  return (ch >= '0' && ch <= '9') || (ch >= 'a' && ch <= 'f') || (ch >= 'A' && ch <= 'F');
}

int HexValue(char ch) {
  if (ch >= '0' && ch <= '9') return ch - '0';
  if (IsHexDigit(ch)) return (ch & 15) + 9;
  return -1;
}

}  // namespace quarrion
