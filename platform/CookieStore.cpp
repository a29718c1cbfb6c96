// The process-wide cookie store.
#include "platform/CookieStore.h"

#include <cctype>
#include <mutex>
#include <vector>

namespace platform {

namespace {

// One stored cookie; Host is already lower case and Path is never empty.
struct TCookie {
  std::string Host;
  std::string Path;
  std::string Name;
  std::string Value;
};

// Function-local statics are built on first use, so the lock and the store exist even when called
// during the static initialisation of other objects.
std::mutex& StoreLock() {
  static std::mutex lock;
  return lock;
}

std::vector<TCookie>& Store() {
  static std::vector<TCookie> cookies;
  return cookies;
}

// Host (lower case, no port, no user) and path ("/" at least) of an address.
void HostAndPath(std::string_view url, std::string& host, std::string& path) {
  // Without "://" the address gives an empty host, which both public calls treat as nothing to
  // store or match.
  host.clear();
  path = "/";
  const std::size_t scheme = url.find("://");
  if (scheme == std::string_view::npos) return;
  std::string_view rest = url.substr(scheme + 3);
  const std::size_t end = rest.find_first_of("/?#");
  std::string_view authority = rest.substr(0, end);
  // The path ends at a query or fragment; an address with only a query after the host keeps "/".
  if (end != std::string_view::npos && rest[end] == '/') {
    std::string_view p = rest.substr(end);
    p = p.substr(0, p.find_first_of("?#"));
    path = std::string(p);
  }
  const std::size_t at = authority.rfind('@');
  if (at != std::string_view::npos) authority = authority.substr(at + 1);
  // A bracketed IPv6 literal keeps its brackets and inner colons; only a port after "]" is
  // dropped.
  if (!authority.empty() && authority.front() == '[') {
    const std::size_t close = authority.find(']');
    authority = authority.substr(0, close == std::string_view::npos ? authority.size() : close + 1);
  } else {
    authority = authority.substr(0, authority.find(':'));
  }
  host.reserve(authority.size());
  for (char c : authority) host.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(c))));
}

}  // namespace

void InternetSetCookie(std::string_view url, std::string_view name, std::string_view value,
                       std::string_view path) {
  std::string host, ignored;
  // The address's own path is ignored; only `path` decides where the cookie applies.
  HostAndPath(url, host, ignored);
  // An empty host or an empty name stores nothing.
  if (host.empty() || name.empty()) return;
  const std::string cookiePath = path.empty() ? std::string("/") : std::string(path);
  std::lock_guard<std::mutex> guard(StoreLock());
  for (TCookie& cookie : Store()) {
    if (cookie.Host == host && cookie.Path == cookiePath && cookie.Name == name) {
      cookie.Value = std::string(value);
      return;
    }
  }
  Store().push_back({host, cookiePath, std::string(name), std::string(value)});
}

std::string InternetGetCookie(std::string_view url) {
  std::string host, path;
  HostAndPath(url, host, path);
  std::string result;
  if (host.empty()) return result;
  std::lock_guard<std::mutex> guard(StoreLock());
  for (const TCookie& cookie : Store()) {
    // A plain prefix test: a cookie for "/a" also goes out for "/ab". Cookies come out in the
    // order they were first stored.
    if (cookie.Host != host || path.compare(0, cookie.Path.size(), cookie.Path) != 0) continue;
    if (!result.empty()) result += "; ";
    result += cookie.Name + "=" + cookie.Value;
  }
  return result;
}

void InternetClearCookies() {
  std::lock_guard<std::mutex> guard(StoreLock());
  Store().clear();
}

}  // namespace platform
