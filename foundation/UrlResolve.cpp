/*
 * Takes an address or relative reference apart into a TUri, resolves it against a base, normalises
 * its parts and puts it back together. Parsing works on string_view slices and copies only the
 * parts it stores. ParseUriReference feeds ResolveReference and NormalizeUri, which both pass
 * paths through RemoveDotSegments, and ComposeUri writes the result. AddressKey chains parse,
 * normalise, compose and NormalizedAddressKey, and falls back to the raw text when the address has
 * no scheme or authority or does not parse. IsValidHostName and CleanLinkText stand alone and
 * share no state with the rest.
 */
#include "foundation/UrlResolve.h"

#include <arpa/inet.h>

#include <algorithm>

#include "foundation/AsciiText.h"

namespace quarrion {

namespace {

bool IsAlpha(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

bool IsDigit(char c) {
  return c >= '0' && c <= '9';
}

// Works on a decoded byte value, so a value above 127 fails every test and stays escaped.
bool IsUnreserved(unsigned char c) {
  return IsAlpha(static_cast<char>(c)) || IsDigit(static_cast<char>(c)) || c == '-' || c == '.' || c == '_' ||
         c == '~';
}

// An empty text, or one starting with a digit such as "1x", is no scheme; the caller then keeps
// the whole reference as a path.
bool IsValidScheme(std::string_view s) {
  if (s.empty() || !IsAlpha(s.front())) return false;
  return std::all_of(s.begin(), s.end(),
                     [](char c) { return IsAlpha(c) || IsDigit(c) || c == '+' || c == '-' || c == '.'; });
}

// Splits an authority into user info, host and port, storing copies in `uri`. The last "@" ends
// the user info, so "a@b@host" gives user info "a@b" and host "host".
bool ParseAuthority(std::string_view authority, TUri& uri) {
  const auto at = authority.rfind('@');
  if (at != std::string_view::npos) {
    uri.HasUserInfo = true;
    uri.UserInfo = authority.substr(0, at);
    authority.remove_prefix(at + 1);
  }
  std::string_view portText;
  bool hasPort = false;
  if (!authority.empty() && authority.front() == '[') {
    const auto close = authority.find(']');
    if (close == std::string_view::npos) return false;
    // The brackets stay part of the host: "[::1]:80" gives host "[::1]" and port "80".
    uri.Host = authority.substr(0, close + 1);
    const std::string_view after = authority.substr(close + 1);
    if (!after.empty()) {
      if (after.front() != ':') return false;
      hasPort = true;
      portText = after.substr(1);
    }
  } else {
    // With no colon, substr(0, npos) keeps the whole text as the host; "host:8080" splits at the
    // last colon into "host" and "8080".
    const auto colon = authority.rfind(':');
    uri.Host = authority.substr(0, colon);
    // Only an IPv6 literal in brackets may hold a colon.
    if (uri.Host.find(':') != std::string::npos) return false;
    if (colon != std::string_view::npos) {
      hasPort = true;
      portText = authority.substr(colon + 1);
    }
  }
  // A written but empty port, as in "host:", passes the digit test because all_of over nothing is
  // true, and leaves Port empty, the same as no port.
  if (hasPort) {
    if (!std::all_of(portText.begin(), portText.end(), IsDigit)) return false;
    uri.Port = portText;
  }
  return true;
}

// Drops the last segment of `out` together with the "/" before it.
void PopSegment(std::string& out) {
  // With no "/" the whole text is one segment and goes: "/a/b" leaves "/a", and "/a" leaves "".
  const auto slash = out.rfind('/');
  if (slash == std::string::npos) {
    out.clear();
  } else {
    out.erase(slash);
  }
}

// Joins a relative path to the base's directory, the base path up to and including its last "/":
// base "/a/b" with "c" gives "/a/c". A base with an authority and an empty path gives "/c", and a
// base path with no "/" gives just "c".
std::string MergePaths(const TUri& base, std::string_view referencePath) {
  if (base.HasAuthority && base.Path.empty()) return "/" + std::string(referencePath);
  const auto slash = base.Path.rfind('/');
  if (slash == std::string::npos) return std::string(referencePath);
  return base.Path.substr(0, slash + 1) + std::string(referencePath);
}

}  // namespace

namespace {

// The first of a few delimiters: a library search for each byte of the
// address costs more than the address itself on every link of a page.
std::size_t FindDelimiter(std::string_view text, std::string_view delimiters) {
  for (std::size_t i = 0; i < text.size(); ++i) {
    for (const char d : delimiters) {
      if (text[i] == d) return i;
    }
  }
  return std::string_view::npos;
}

}  // namespace

// Cuts the text front to back (scheme, "//" authority, path, "?" query, "#" fragment), each step
// removing what it used from `rest`. Resetting `uri` first keeps the flags of an earlier parse
// from surviving.
bool ParseUriReference(std::string_view text, TUri& uri) {
  uri = TUri{};
  std::string_view rest = text;

  // A scheme exists only when the first of these delimiters is a colon and the text before it is a
  // valid scheme. So "a/b:c" has none, and "1x:y" stays a path.
  const auto mark = FindDelimiter(rest, ":/?#");
  if (mark != std::string_view::npos && rest[mark] == ':' && IsValidScheme(rest.substr(0, mark))) {
    uri.Scheme.reserve(mark);
    for (const char c : rest.substr(0, mark)) uri.Scheme += LowerAscii(c);
    rest.remove_prefix(mark + 1);
  }

  // The authority runs to the first "/", "?" or "#", or to the end, so "//host" alone gives an
  // empty path.
  if (rest.starts_with("//")) {
    rest.remove_prefix(2);
    auto end = FindDelimiter(rest, "/?#");
    if (end == std::string_view::npos) end = rest.size();
    uri.HasAuthority = true;
    if (!ParseAuthority(rest.substr(0, end), uri)) return false;
    rest.remove_prefix(end);
  }

  auto pathEnd = FindDelimiter(rest, "?#");
  if (pathEnd == std::string_view::npos) pathEnd = rest.size();
  uri.Path = rest.substr(0, pathEnd);
  rest.remove_prefix(pathEnd);

  // The flags keep an empty part apart from an absent one: "p?" has HasQuery set with an empty
  // Query.
  if (!rest.empty() && rest.front() == '?') {
    rest.remove_prefix(1);
    auto queryEnd = rest.find('#');
    if (queryEnd == std::string_view::npos) queryEnd = rest.size();
    uri.HasQuery = true;
    uri.Query = rest.substr(0, queryEnd);
    rest.remove_prefix(queryEnd);
  }
  if (!rest.empty() && rest.front() == '#') {
    uri.HasFragment = true;
    uri.Fragment = rest.substr(1);
  }
  return true;
}

// Each part is written with its delimiter only when it is present, so an empty port leaves no ":"
// and an absent query no "?".
std::string ComposeUri(const TUri& uri) {
  std::string s;
  if (!uri.Scheme.empty()) s += uri.Scheme + ":";
  if (uri.HasAuthority) {
    s += "//";
    if (uri.HasUserInfo) s += uri.UserInfo + "@";
    s += uri.Host;
    if (!uri.Port.empty()) s += ":" + uri.Port;
    // A path right after an authority must start with "/" or it would join the port or host.
    if (!uri.Path.empty() && uri.Path.front() != '/') s += '/';
  } else if (uri.Path.starts_with("//")) {
    // Without an authority such a path would be read back as one.
    s += "/.";
  }
  s += uri.Path;
  if (uri.HasQuery) s += "?" + uri.Query;
  if (uri.HasFragment) s += "#" + uri.Fragment;
  return s;
}

// Consumes the input front to back, appending whole segments with their leading "/" to `out` and
// popping one at each "..". For "/a/b/../c", "/a" and "/b" are copied, then "/../c" pops "/b" and
// continues as "/c", giving "/a/c". A leading "../" is simply dropped, so "../x" gives "x".
std::string RemoveDotSegments(std::string_view path) {
  std::string out;
  out.reserve(path.size());
  std::string_view in = path;
  while (!in.empty()) {
    if (in.starts_with("../")) {
      in.remove_prefix(3);
    } else if (in.starts_with("./")) {
      in.remove_prefix(2);
    } else if (in.starts_with("/./")) {
      // Removing two bytes keeps the "/" of "/./", so "/./x" continues as "/x".
      in.remove_prefix(2);
    } else if (in == "/.") {
      in = "/";
    } else if (in.starts_with("/../")) {
      in.remove_prefix(3);
      PopSegment(out);
    } else if (in == "/..") {
      in = "/";
      PopSegment(out);
    } else if (in == "." || in == "..") {
      in = {};
    } else {
      // An ordinary segment is copied up to the next "/" after its own leading one, so each pass
      // moves exactly one segment.
      const std::size_t start = in.front() == '/' ? 1 : 0;
      auto next = in.find('/', start);
      if (next == std::string_view::npos) next = in.size();
      out.append(in.substr(0, next));
      in.remove_prefix(next);
    }
  }
  return out;
}

std::string NormalizePercentEncoding(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  const auto escape = [&out](unsigned char value) {
    out += '%';
    // High nibble first, then low: the value 0x2F gives "%2F".
    out += kHex[value >> 4];
    out += kHex[value & 15];
  };
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    // Both following bytes must be hex digits. A "%" with fewer than two bytes after it, as in
    // "a%4", falls to the next branch and becomes "%25".
    if (c == '%' && i + 2 < text.size() && HexValue(text[i + 1]) >= 0 && HexValue(text[i + 2]) >= 0) {
      const auto value = static_cast<unsigned char>(HexValue(text[i + 1]) * 16 + HexValue(text[i + 2]));
      if (IsUnreserved(value)) {
        out += static_cast<char>(value);
      } else {
        escape(value);
      }
      i += 2;
    } else if (c <= 0x20 || c >= 0x7F || c == '%' || c == '"' || c == '<' || c == '>' || c == '\\' ||
               c == '`' || c == '{' || c == '}') {
      escape(c);
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

TUri ResolveReference(const TUri& base, const TUri& reference) {
  TUri target;
  const bool schemeCounts =
      !reference.Scheme.empty() && !(reference.Scheme == base.Scheme && !reference.HasAuthority);
  if (schemeCounts) {
    target = reference;
    target.Path = RemoveDotSegments(reference.Path);
    return target;
  }
  if (reference.HasAuthority) {
    target = reference;
    target.Path = RemoveDotSegments(reference.Path);
  } else {
    target.HasAuthority = base.HasAuthority;
    target.HasUserInfo = base.HasUserInfo;
    target.UserInfo = base.UserInfo;
    target.Host = base.Host;
    target.Port = base.Port;
    // An empty reference path keeps the base path. The base query survives only when the reference
    // has none, so "#f" keeps the base query and "?r" replaces it.
    if (reference.Path.empty()) {
      target.Path = RemoveDotSegments(base.Path);
      target.HasQuery = reference.HasQuery || base.HasQuery;
      target.Query = reference.HasQuery ? reference.Query : base.Query;
    } else {
      target.Path = RemoveDotSegments(reference.Path.front() == '/' ? std::string(reference.Path)
                                                                    : MergePaths(base, reference.Path));
      target.HasQuery = reference.HasQuery;
      target.Query = reference.Query;
    }
    target.HasFragment = reference.HasFragment;
    target.Fragment = reference.Fragment;
  }
  // Both branches that reach this line take the base scheme. Here the reference either had no
  // scheme or repeated the base's scheme.
  target.Scheme = base.Scheme;
  return target;
}

std::string DefaultPortOf(std::string_view scheme) {
  if (scheme == "http") return "80";
  if (scheme == "ftp") return "21";
  if (scheme == "https") return "443";
  return {};
}

void NormalizeUri(TUri& uri) {
  uri.Path = RemoveDotSegments(NormalizePercentEncoding(uri.Path));
  if (uri.HasQuery) uri.Query = NormalizePercentEncoding(uri.Query);
  if (!uri.HasAuthority) return;
  std::transform(uri.Host.begin(), uri.Host.end(), uri.Host.begin(), LowerAscii);
  // Leading zeros go: "0080" becomes "80", which is then dropped for http. An all-zero port such
  // as "000" becomes "0", and an empty port stays empty.
  const auto firstNonZero = uri.Port.find_first_not_of('0');
  if (firstNonZero == std::string::npos) {
    if (!uri.Port.empty()) uri.Port = "0";
  } else {
    uri.Port.erase(0, firstNonZero);
  }
  if (uri.Port == DefaultPortOf(uri.Scheme)) uri.Port.clear();
  if (uri.Path.empty()) uri.Path = "/";
}

std::string AddressKey(std::string_view url) {
  TUri uri;
  // Parsing alone is not enough: "mailto:x" has no authority and "/a" no scheme, so both take the
  // raw fallback.
  if (ParseUriReference(url, uri) && !uri.Scheme.empty() && uri.HasAuthority) {
    NormalizeUri(uri);
    uri.HasFragment = false;
    uri.Fragment.clear();
    std::string key;
    NormalizedAddressKey(ComposeUri(uri), key);
    return key;
  }
  std::string key;
  NormalizedAddressKey(url, key);
  return key;
}

void NormalizedAddressKey(std::string_view address, std::string& key) {
  if (!address.empty() && address.back() == '/') address.remove_suffix(1);
  key.assign(address.data(), address.size());  // safe even when `address` lies in `key`
  std::transform(key.begin(), key.end(), key.begin(), LowerAscii);
}

std::string CleanLinkText(std::string_view text) {
  while (!text.empty() && static_cast<unsigned char>(text.front()) <= 0x20) text.remove_prefix(1);
  while (!text.empty() && static_cast<unsigned char>(text.back()) <= 0x20) text.remove_suffix(1);
  std::string out;
  out.reserve(text.size());
  for (const char c : text) {
    // Trimming ran first; any other control byte inside the text stays.
    if (c != '\t' && c != '\r' && c != '\n') out += c;
  }
  return out;
}

bool IsValidHostName(std::string_view host) {
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    // inet_pton reads a C string and would stop at a NUL inside the brackets,
    // so every byte is checked first; a zone ("%") is no part of a link's host.
    const std::string_view inner = host.substr(1, host.size() - 2);
    if (inner.find_first_not_of("0123456789abcdefABCDEF:.") != std::string_view::npos) return false;
    const std::string text(inner);
    in6_addr address{};
    return inet_pton(AF_INET6, text.c_str(), &address) == 1;
  }
  // Only one final dot is dropped, so "a.b.." keeps an empty last label and fails.
  if (!host.empty() && host.back() == '.') host.remove_suffix(1);
  if (host.empty() || host.size() > 253) return false;
  std::size_t start = 0;
  // Looping while start <= size checks the label after the last dot too; a leading "." or ".."
  // yields an empty label and fails.
  while (start <= host.size()) {
    const std::size_t dot = std::min(host.find('.', start), host.size());
    const std::string_view label = host.substr(start, dot - start);
    if (label.empty() || label.size() > 63 || label.front() == '-' || label.back() == '-') return false;
    for (const char c : label) {
      const bool ok =
          (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
      if (!ok) return false;
    }
    start = dot + 1;
  }
  return true;
}

}  // namespace quarrion
