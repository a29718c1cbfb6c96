/*
 * Canonicalises a URL in steps: trim and check the text and its scheme, cut out the path between
 * the authority and any query or fragment and strip its dot segments, then encode spaces and check
 * the result against the caller's buffer. Every failure goes through Fail, which empties the
 * result and records the reason in a per-thread error read by LastCanonicalizeError; a success
 * resets it.
 */
#include "platform/UrlCanon.h"

#include <utility>

namespace platform {

namespace {

// Kept per thread, so each caller sees the reason for its own last call.
thread_local TCanonicalizeError lastError = kCanonOk;

bool Fail(TCanonicalizeError error, std::string& result) {
  lastError = error;
  result.clear();
  return false;
}

bool IsSchemeChar(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '+' || c == '-' ||
         c == '.';
}

// Drops the last segment of `out` together with the "/" in front of it.
void PopSegment(std::string& out) {
  const auto slash = out.rfind('/');
  out.erase(slash == std::string::npos ? 0 : slash);
}

// Dot-segment removal over a path that starts with "/"; ".." at the top stays at "/".
std::string RemoveDotSegments(std::string_view path) {
  std::string out;
  out.reserve(path.size());
  std::size_t i = 0;
  const std::size_t n = path.size();
  while (i < n) {
    const std::string_view in = path.substr(i);
    if (in.starts_with("../")) {
      i += 3;
    } else if (in.starts_with("./")) {
      i += 2;
    } else if (in.starts_with("/./")) {
      i += 2;  // the second "/" stays as the start of what follows
    } else if (in == "/.") {
      out += '/';
      i = n;
    } else if (in.starts_with("/../")) {
      // "/a/b/../c": after "/a/b" is copied, "/../" pops "/b" and i lands on "/c", giving "/a/c".
      i += 3;
      PopSegment(out);
    } else if (in == "/..") {
      // "/a/.." ends as "/": the pop empties the output and the slash is put back.
      PopSegment(out);
      out += '/';
      i = n;
    } else if (in == "." || in == "..") {
      i = n;
    } else {
      // An ordinary segment is copied with its leading slash; searching from i + 1 skips the slash
      // at i.
      auto next = path.find('/', i + 1);
      if (next == std::string_view::npos) next = n;
      out.append(path.substr(i, next - i));
      i = next;
    }
  }
  return out;
}

}  // namespace

bool InternetCanonicalizeUrl(std::string_view url, std::string& result, std::size_t bufferLength,
                             uint32_t flags) {
  // A zero buffer could not even hold the terminating NUL.
  if (flags != ICU_ENCODE_SPACES_ONLY || bufferLength == 0) return Fail(kCanonInvalidParameter, result);

  std::size_t first = 0;
  std::size_t last = url.size();
  while (first < last && static_cast<unsigned char>(url[first]) <= 0x20) ++first;
  while (last > first && static_cast<unsigned char>(url[last - 1]) <= 0x20) --last;
  const std::string_view s = url.substr(first, last - first);

  for (const char ch : s) {
    const auto c = static_cast<unsigned char>(ch);
    if (c < 0x20 || c == 0x7F) return Fail(kCanonInvalidUrl, result);
  }
  const auto sep = s.find("://");
  if (sep == std::string_view::npos || sep == 0) return Fail(kCanonInvalidUrl, result);
  for (std::size_t k = 0; k < sep; ++k) {
    if (!IsSchemeChar(static_cast<unsigned char>(s[k]))) return Fail(kCanonInvalidUrl, result);
  }

  // The authority runs to the first "/", "?" or "#"; only a "/" there opens a path.
  const std::size_t authorityStart = sep + 3;
  std::size_t pathStart = s.find_first_of("/?#", authorityStart);
  if (pathStart == std::string_view::npos) pathStart = s.size();
  std::size_t pathEnd = pathStart;
  if (pathStart < s.size() && s[pathStart] == '/') {
    pathEnd = s.find_first_of("?#", pathStart);
    if (pathEnd == std::string_view::npos) pathEnd = s.size();
  }

  std::string joined;
  joined.reserve(s.size());
  joined.append(s.substr(0, pathStart));
  joined.append(RemoveDotSegments(s.substr(pathStart, pathEnd - pathStart)));
  joined.append(s.substr(pathEnd));

  std::string out;
  out.reserve(joined.size());
  for (const char ch : joined) {
    if (ch == ' ') {
      out += "%20";
    } else {
      out += ch;
    }
  }
  // Checked after encoding because each space adds two characters; with bufferLength 10, nine
  // characters fit and ten fail.
  if (out.size() > bufferLength - 1) return Fail(kCanonInsufficientBuffer, result);

  result = std::move(out);
  lastError = kCanonOk;
  return true;
}

TCanonicalizeError LastCanonicalizeError() {
  return lastError;
}

}  // namespace platform
