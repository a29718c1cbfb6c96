// Address helpers: %-decoding, the splitter (which also digs the real target
// out of redirector addresses and a file name out of query strings), HTML
// character entities, canonicalisation, the characters of local file names,
// and the sanitiser that keeps every address-derived path inside its folder.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "foundation/JX_types.h"

namespace quarrion {

// One named entity and the numeric form it stands for ("&amp;" -> "&#38;").
struct THtmlEntity {
  std::string_view Name;
  std::string_view Numeric;
};

// The four markup entities, then the Latin-1 names from "&nbsp;" (160) to "&yuml;" (255).
extern const std::array<THtmlEntity, 100> HtmlEntityTable;

// Byte for a decoded numeric entity: itself, except 0..31 and 160, which become a blank.
extern const std::array<uint8_t, 256> EntityCharMap;

// The character buffer handed to the system canonicaliser, terminator included.
inline constexpr std::size_t kCanonicalizeBufferLength = 2054;

// Replaces each "%XX". A "%" with two hexadecimal digits becomes that byte (even
// NUL); with anything else after it the "%" and the next two characters vanish;
// a "%" with fewer than two characters after it is kept as it stands.
std::string UrlDecode(std::string_view s);

// 0-based position of an occurrence of `sub` in `s`, npos when there is none or
// `sub` is empty. n = -1: the last occurrence (the one form the program uses);
// n >= 1: the n-th from the left; any other n: npos.
std::size_t PosN(std::string_view sub, std::string_view s, int n);

// The parts of "user:password@host:port", each one optional.
struct TAuthority {
  std::string User;
  std::string Password;
  std::string Host;
  std::string Port;
};

// The port follows the last ":" after the "@", unless that ":" lies inside a
// bracketed address literal ("[::1]:8080" is "[::1]" and "8080"; "[::1]" has no
// port); the host keeps its brackets. The user part ends at the last "@", so a
// name may hold "@"; its first ":" starts the password, which may hold ":".
TAuthority SplitAuthority(std::string_view authority);

// Splits an address into the parts of TUrlComponent (see ParseUrl).
TUrlComponent SplitUrl(std::string_view url);

// The splitter. The address is %-decoded first and its fragment dropped; it must
// read "scheme://" with a lower-case scheme (letters, digits, "+", "-", ".") or
// every output comes back empty. Path keeps its leading "/" and any query.
// Document is the last path segment or, when the last "=" follows a "?" or "&",
// the file name after it. When that query value is itself a full address, the
// result describes that address instead. The value after the last "=" holds no
// further "=", so the embedded address is the innermost one of a nested
// redirector chain, however deep: the result names the final target. Path never
// contains Document: Path + Document is always the whole path. http gets port
// "80" and ftp "21" when none is written.
void ParseUrl(std::string_view url, std::string& scheme, std::string& host, std::string& path,
              std::string& document, std::string& extension, std::string& user, std::string& password,
              std::string& port);
void ParseUrlProc(std::string_view url, std::string& scheme, std::string& host, std::string& path,
                  std::string& document, std::string& extension, std::string& user, std::string& password,
                  std::string& port);

// SplitUrl(url).Document.
std::string UrlDocument(std::string_view url);

// Host, then ":" and the port when there is one ("h:80"); the caller turns ":"
// into "@" when it names a folder, which matches what UrlToFileNameChars does to
// the same host inside a local path.
std::string UrlHostPort(std::string_view url);

// "" stays "", "8080" becomes ":8080", ":21" stays ":21".
std::string PortSuffix(std::string_view port);

// Replaces named (case-sensitive, ";"-terminated) and numeric entities ("&#65;",
// "&#x41;", up to three digits, values 0..255, ";" or a blank ends them) by their
// byte through EntityCharMap. A numeric value above 255 stays as written, and the
// last character of the text is never examined, so an entity that ends the text
// stays too.
std::string DecodeHtmlEntities(std::string_view s);

// The system canonicaliser (spaces encoded, dot segments removed) with the result
// trimmed of blanks and control characters. When the system refuses the address
// (not "scheme://...", a control byte inside, longer than the buffer) the input
// comes back trimmed and otherwise untouched, so nothing is lost.
std::string CanonicalizeUrl(std::string_view url);

// Every "?" and ":" becomes "@", then the first "@//" gets its ":" back, so the
// scheme's "://" survives while port separators and query marks become "@".
void UrlToFileNameChars(std::string& s);

// Path sanitising: an address must never name a file outside the project folder,
// whatever it holds ("..", "%2e%2e", "%2f", "\", NUL, control bytes). Local paths
// are built from segments that went through these functions.
//
// SanitizePathSegment makes one file or folder name (a document, or "host@port"):
//   - the text is %-decoded once, so escapes are judged by what they mean;
//   - "/", "\", "%", NUL, bytes 0x01..0x1F and 0x7F each become "_";
//   - a name that is then empty becomes "_", "." becomes "_", ".." becomes "__".
// The result is never empty, ".", or "..", holds no separator, NUL or control
// byte, and holds no "%", so a later %-decoding or UrlToFileNameChars leaves it
// harmless.
std::string SanitizePathSegment(std::string_view segment);

// Folder segments of a URL path (raw or already decoded; a query is fine). The
// path is split at "/" and "\" first, then each one is %-decoded, so "%2f"
// stays inside its segment. Empty and "." segments are dropped, ".." removes the
// segment before it and never climbs above the start; every other segment is
// cleaned as SanitizePathSegment cleans it. Each result obeys SanitizePathSegment's
// guarantees.
std::vector<std::string> UrlPathToSafeSegments(std::string_view path);

// UrlPathToSafeSegments joined with "/": no leading or trailing "/", empty when
// the path has no segments. Callers add "/" and the file name.
std::string UrlPathToSafeRelativePath(std::string_view path);

}  // namespace quarrion
