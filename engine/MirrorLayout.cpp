/*
 * Maps absolute addresses to folders and a file name under the project folder, and turns local
 * names and texts into what a rewritten page may hold. LayoutOf joins the path and query, picks
 * the document (following an address embedded in a query value a bounded number of times), then
 * builds the site folder, the folder chain and the file name through SafeLocalName, which
 * sanitises and then shortens with a hash suffix. RelativeLinkBetween and the escaping functions
 * all write through AppendWithout, which copies plain runs in one piece. Nothing here keeps state
 * between calls; only the constants below are shared.
 */
#include "engine/MirrorLayout.h"

#include <algorithm>
#include <cstdint>
#include <string>

#include "foundation/uUrlParser.h"

namespace quarrion {

namespace {

// Indexed by a 4-bit value: used for %-escapes, the hash suffix and script \x escapes.
constexpr char kHex[] = "0123456789ABCDEF";

// A query value may itself hold an address that holds another; past this depth
// the value is taken as a plain document.
constexpr int kMaxEmbeddedDepth = 3;

// Extensions longer than this are not kept apart when a long name is cut.
constexpr std::size_t kMaxKeptExtension = 16;

// High nibble first: a blank (0x20) becomes "%20".
void AppendEscaped(std::string& out, unsigned char c) {
  out += '%';
  out += kHex[c >> 4];
  out += kHex[c & 15];
}

// 32-bit FNV-1a: each byte is XORed in, then multiplied by the FNV prime. It depends only on the
// bytes, so a long name always gets the same suffix.
uint32_t Fnv1a(std::string_view s) {
  uint32_t h = 2166136261u;
  for (const char c : s) {
    h ^= static_cast<unsigned char>(c);
    h *= 16777619u;
  }
  return h;
}

// "%" written as "%25", so a decoding step gives the text back unchanged.
std::string EscapePercent(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (const char c : s) {
    if (c == '%') {
      out += "%25";
    } else {
      out += c;
    }
  }
  return out;
}

// Without `withNames` only the type name is worked out: the rest costs a
// sanitised name per folder, which an address already known never needs.
bool LayoutOf(const TUri& uri, std::string_view defaultFilename, int depth, bool withNames,
              TLocalLayout& layout) {
  // Checked before the reset: a refused address leaves `layout` as the caller passed it.
  if (!uri.HasAuthority || uri.Host.empty() || !IsValidHostName(uri.Host)) return false;
  layout = TLocalLayout{};

  if (withNames) {
    // The whole "host:port" text goes through SafeLocalName as one folder name.
    std::string site = uri.Scheme == "ftp" ? "ftp@" : "";
    site += uri.Host;
    const std::string port = uri.Port.empty() ? DefaultPortOf(uri.Scheme) : uri.Port;
    if (!port.empty()) site += ":" + port;
    layout.Folders.push_back(SafeLocalName(site));
  }

  // The path and the query, as the document rule sees them.
  std::string whole = uri.Path;
  // The query is glued back with "?", so the document rule below sees one string.
  if (uri.HasQuery) whole += "?" + uri.Query;

  std::string_view document;
  const auto eq = whole.rfind('=');
  const auto amp = whole.rfind('&');
  const auto quest = whole.rfind('?');
  // The last "=" counts as a query value only when an "&" or "?" stands before it: in
  // "/go?to=a/b.zip" the value is "a/b.zip", while "/a=b/c" has no query value.
  const bool queryValue = eq != std::string::npos && ((amp != std::string::npos && amp < eq) ||
                                                      (quest != std::string::npos && quest < eq));
  if (queryValue) {
    const std::string_view value = std::string_view(whole).substr(eq + 1);
    const std::string decoded = UrlDecode(value);
    // The public entries start at depth 1, so at most two nested addresses are followed (depth 2
    // and 3).
    if (depth < kMaxEmbeddedDepth && decoded.find("://") != std::string::npos) {
      TUri embedded;
      if (ParseUriReference(decoded, embedded) && !embedded.Scheme.empty() && embedded.HasAuthority &&
          !embedded.Host.empty()) {
        NormalizeUri(embedded);
        // Kept before the call, because the recursive LayoutOf resets `layout`.
        const std::string siteFolder = withNames ? layout.Folders.front() : std::string();
        if (LayoutOf(embedded, defaultFilename, depth + 1, withNames, layout)) {
          // Another site's address gets its place below the site that was
          // asked: the bytes of one site never land in another's folder.
          if (withNames && layout.Folders.front() != siteFolder)
            layout.Folders.insert(layout.Folders.begin(), siteFolder);
          return true;
        }
        // A failed embedded address puts back the asked site's folder alone; the value is then
        // taken as a plain document.
        layout = TLocalLayout{};
        if (withNames) layout.Folders.push_back(siteFolder);
      }
    }
    // Searched in the still-encoded value, so an encoded "%2F" does not split the document.
    const auto slash = value.rfind('/');
    document = slash == std::string_view::npos ? value : value.substr(slash + 1);
  } else {
    // Without a query value the query stays in the document: "/dir/page?x" gives "page?x".
    const auto slash = whole.rfind('/');
    document =
        slash == std::string::npos ? std::string_view(whole) : std::string_view(whole).substr(slash + 1);
  }

  // A path ending in "/" names no document. The default name is plain text, so SafePlainName keeps
  // it from being decoded.
  if (document.empty()) {
    layout.TypeName = defaultFilename;
    if (withNames) layout.FileName = SafePlainName(defaultFilename);
  } else {
    layout.TypeName = UrlDecode(document);
  }
  if (!withNames) return true;

  // Everything before the document becomes folders: for "/go?to=a/b.zip" this is "/go?to=a/",
  // which gives the one folder "go?to=a".
  const std::string_view folders = std::string_view(whole).substr(0, whole.size() - document.size());
  std::size_t pos = 0;
  while (pos < folders.size()) {
    auto end = folders.find('/', pos);
    if (end == std::string_view::npos) end = folders.size();
    // Empty pieces (the leading "/", or "//") make no folder.
    if (end > pos) layout.Folders.push_back(SafeLocalName(folders.substr(pos, end - pos)));
    pos = end + 1;
  }
  if (!document.empty()) {
    std::string name = SafeLocalName(document);
    // Shortened again, because the added ".htm" can push a name past the limit.
    if (ExtensionOf(name).empty()) name = ShortenLocalName(name + ".htm");
    layout.FileName = std::move(name);
  }
  return true;
}

// The marks a path segment may hold as they are, besides letters and digits.
bool IsSegmentMark(char c) {
  switch (c) {
    case '-':
    case '.':
    case '_':
    case '~':
    case '!':
    case '$':
    case '(':
    case ')':
    case '*':
    case '+':
    case ',':
    case ';':
    case '=':
    case '@':
      return true;
    default:
      return false;
  }
}

// Appends `text` to `out` with every byte `special` picks written by
// `write`; the runs between go in one piece (every link of a page comes here).
template <class TSpecial, class TWrite>
void AppendWithout(std::string& out, std::string_view text, TSpecial special, TWrite write) {
  // `run` is where the bytes not yet written start: for "a b" with a blank picked, "a" is
  // appended, then the blank is written, then "b".
  std::size_t run = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (!special(text[i])) continue;
    out.append(text.data() + run, i - run);
    write(text[i]);
    run = i + 1;
  }
  out.append(text.data() + run, text.size() - run);
}

// Appends a path segment written for a link: what is not plain is escaped.
void AppendLinkSegment(std::string& out, std::string_view segment) {
  AppendWithout(
      out, segment,
      [](char ch) {
        const auto c = static_cast<unsigned char>(ch);
        return !((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                 IsSegmentMark(ch));
      },
      [&out](char ch) { AppendEscaped(out, static_cast<unsigned char>(ch)); });
}

}  // namespace

bool MirrorLayoutOf(const TUri& absolute, std::string_view defaultFilename, TLocalLayout& layout) {
  return LayoutOf(absolute, defaultFilename, 1, true, layout);
}

bool MirrorTypeNameOf(const TUri& absolute, std::string_view defaultFilename, std::string& typeName) {
  TLocalLayout layout;
  // With `withNames` false no name is sanitised, and no folder is built.
  if (!LayoutOf(absolute, defaultFilename, 1, false, layout)) return false;
  typeName = std::move(layout.TypeName);
  return true;
}

std::string SafeLocalName(std::string_view rawSegment) {
  // Sanitised first and shortened last, so the length limit applies to the final name.
  std::string name = SanitizePathSegment(rawSegment);
  UrlToFileNameChars(name);
  // UrlToFileNameChars gives one "@//" its ":" back; a sanitised name holds no "/", so none is there.
  return ShortenLocalName(name);
}

std::string SafePlainName(std::string_view name) {
  // "a%41" stays "a%41" rather than becoming "aA".
  return SafeLocalName(EscapePercent(name));
}

std::string ShortenLocalName(std::string_view name, std::size_t limit) {
  if (name.size() <= limit) return std::string(name);
  std::string_view extension = ExtensionOf(name);
  // The extension is dropped when it is too long, or when the dot starts the name (the whole name
  // would be its "extension"); the hash then ends the name.
  if (extension.size() > kMaxKeptExtension || extension.size() == name.size()) extension = {};
  const std::string_view base = name.substr(0, name.size() - extension.size());

  // "~", eight hex digits and the ending zero.
  char hash[10];
  const uint32_t h = Fnv1a(name);
  hash[0] = '~';
  // Most significant nibble first.
  for (int i = 0; i < 8; ++i) hash[1 + i] = kHex[(h >> (28 - 4 * i)) & 15];
  hash[9] = 0;

  // With limit 240 and ".html": reserved is 5 + 9 = 14, keep is 226, and the result is 226 + 9 + 5
  // = 240 bytes. A limit of 9 or less plus the extension makes keep 0.
  const std::size_t reserved = extension.size() + 9;
  std::size_t keep = limit > reserved ? limit - reserved : 0;
  keep = std::min(keep, base.size());
  // Never end inside a multi-byte character.
  while (keep > 0 && keep < base.size() && (static_cast<unsigned char>(base[keep]) & 0xC0) == 0x80) --keep;
  std::string out(base.substr(0, keep));
  out += hash;
  out += extension;
  return out;
}

// "page.htm" with 2 gives "page2.htm"; "README" with 3 gives "README3".
std::string NumberedFileName(std::string_view name, int n) {
  std::string_view extension = ExtensionOf(name);
  const std::string_view base = name.substr(0, name.size() - extension.size());
  return ShortenLocalName(std::string(base) + std::to_string(n) + std::string(extension));
}

// No extension is split off here: "v1.0" with 2 gives "v1.02".
std::string NumberedFolderName(std::string_view name, int n) {
  return ShortenLocalName(std::string(name) + std::to_string(n));
}

bool IsInsideFolder(std::string_view folder, std::string_view path) {
  if (folder.empty()) return false;
  while (folder.size() > 1 && folder.back() == '/') folder.remove_suffix(1);
  if (!path.starts_with(folder)) return false;
  std::string_view rest = path.substr(folder.size());
  if (folder != "/") {
    // A byte prefix alone would put "/a/bc" inside "/a/b". The required "/" stops that.
    if (rest.empty() || rest.front() != '/') return false;
    rest.remove_prefix(1);
  }
  // The folder itself, or the folder with "/", is not inside.
  if (rest.empty()) return false;
  if (rest.find('\0') != std::string_view::npos) return false;
  for (;;) {
    const std::size_t slash = rest.find('/');
    const std::string_view name = rest.substr(0, slash);
    // Refuses "a//b", "a/./b", "a/../b" and a trailing "/".
    if (name.empty() || name == "." || name == "..") return false;
    if (slash == std::string_view::npos) return true;
    rest.remove_prefix(slash + 1);
  }
}

std::string RelativeLinkBetween(std::string_view fromFile, std::string_view toFile) {
  // Segments are walked in place: every link of a page asks this.
  const auto next = [](std::string_view& rest) {
    const std::size_t slash = rest.find('/');
    const std::string_view segment = rest.substr(0, slash);
    rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash + 1);
    return segment;
  };
  // The page's folders: all of its path but its own file name.
  const std::size_t lastSlash = fromFile.rfind('/');
  // One folder per "/" in the page's path. Example: from "/p/s/a/x.htm" to "/p/s/b/y.png" gives
  // fromCount 4, toCount 5. The shared "", "p" and "s" make common 3, and the link is
  // "../b/y.png".
  const std::size_t fromCount =
      lastSlash == std::string_view::npos ? 0 : std::count(fromFile.begin(), fromFile.end(), '/');
  const std::size_t toCount = std::count(toFile.begin(), toFile.end(), '/') + 1;
  std::string_view from =
      lastSlash == std::string_view::npos ? std::string_view() : fromFile.substr(0, lastSlash);
  std::string_view to = toFile;
  std::size_t common = 0;
  // `common + 1 < toCount` keeps the target's own file name out of the shared part.
  while (common < fromCount && common + 1 < toCount) {
    std::string_view fromRest = from, toRest = to;
    if (next(fromRest) != next(toRest)) break;
    from = fromRest;
    to = toRest;
    ++common;
  }
  std::string link;
  // Only an estimate: escaping can make the segments longer.
  link.reserve(3 * (fromCount - common) + to.size());
  for (std::size_t i = common; i < fromCount; ++i) link += "../";
  for (std::size_t i = common; i < toCount; ++i) {
    if (i > common) link += '/';
    AppendLinkSegment(link, next(to));
  }
  return link;
}

std::string EncodeLinkSegment(std::string_view segment) {
  std::string out;
  out.reserve(segment.size());
  AppendLinkSegment(out, segment);
  return out;
}

std::string EncodeUrlForPage(std::string_view url) {
  std::string out;
  out.reserve(url.size());
  AppendWithout(
      out, url,
      [](char ch) {
        const auto c = static_cast<unsigned char>(ch);
        // Bytes above 127 are not picked, so UTF-8 names pass through unchanged. A blank becomes
        // "%20".
        return c <= 0x20 || c == 0x7F || ch == '"' || ch == '\'' || ch == '<' || ch == '>' || ch == '`' ||
               ch == '\\';
      },
      [&out](char ch) { AppendEscaped(out, static_cast<unsigned char>(ch)); });
  return out;
}

std::string EscapeScriptString(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (const char ch : text) {
    const auto c = static_cast<unsigned char>(ch);
    switch (ch) {
      case '\\':
        out += "\\\\";
        break;
      case '\'':
        out += "\\'";
        break;
      case '"':
        out += "\\\"";
        break;
      case '<':
        // The output never holds a raw "<".
        out += "\\x3C";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      default:
        // Any other control byte becomes \xHH: a tab becomes "\x09".
        if (c < 0x20 || c == 0x7F) {
          out += "\\x";
          out += kHex[c >> 4];
          out += kHex[c & 15];
        } else {
          out += ch;
        }
    }
  }
  return out;
}

std::string EscapeForAttribute(std::string_view text, char quote) {
  std::string out;
  out.reserve(text.size());
  // With quote '"', the text a"b&c becomes a&quot;b&amp;c, and a single quote stays as it is. A
  // quote of 0 can never equal '"' or '\'', so only "&" is escaped.
  AppendWithout(
      out, text, [quote](char ch) { return ch == '&' || (ch == quote && (ch == '"' || ch == '\'')); },
      [&out](char ch) { out += ch == '&'   ? "&amp;"
                               : ch == '"' ? "&quot;"
                                           : "&#39;"; });
  return out;
}

bool NeedsAttributeQuotes(std::string_view text) {
  // An empty unquoted value would leave the attribute without a value, so it needs quotes.
  return text.empty() || text.find_first_of(" \t\n\f\r\"'<>`") != std::string_view::npos;
}

std::string_view FileNameOf(std::string_view path) {
  const auto slash = path.rfind('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

std::string_view FolderOf(std::string_view path) {
  const auto slash = path.rfind('/');
  // The slash is kept: "/a/b.htm" gives "/a/".
  return slash == std::string_view::npos ? std::string_view{} : path.substr(0, slash + 1);
}

std::string_view ExtensionOf(std::string_view path) {
  const std::string_view name = FileNameOf(path);
  // The dot is searched in the file name only: "/v1.0/readme" has no extension, and "x.tar.gz"
  // gives ".gz".
  const auto dot = name.rfind('.');
  return dot == std::string_view::npos ? std::string_view{} : name.substr(dot);
}

}  // namespace quarrion
