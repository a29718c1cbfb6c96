// Reference resolution for links found in pages: an address taken apart the
// generic way (scheme, authority, path, query, fragment), a relative reference
// resolved against a base, dot segments removed and equivalent spellings
// reduced to one. Pure functions; the parts stay percent-encoded as written.
#pragma once

#include <string>
#include <string_view>

namespace quarrion {

// One address or relative reference. Every part is kept as written (still
// percent-encoded); the flags tell an empty part from an absent one.
struct TUri {
  std::string Scheme;  // lower case; empty for a relative reference
  bool HasAuthority = false;
  bool HasUserInfo = false;
  std::string UserInfo;
  std::string Host;  // "[...]" kept around an IPv6 literal
  std::string Port;  // digits only; empty when none was written
  std::string Path;
  bool HasQuery = false;
  std::string Query;
  bool HasFragment = false;
  std::string Fragment;
};

// Takes a reference apart. A scheme must start with a letter and hold only
// letters, digits, "+", "-" and "."; anything else before a ":" makes the text
// a relative path. False (and `uri` undefined) only for an authority whose port
// is not all digits, whose "[" has no "]", or whose host holds a ":" outside
// brackets.
bool ParseUriReference(std::string_view text, TUri& uri);

// Puts the parts back together; ParseUriReference(ComposeUri(u)) gives u again.
std::string ComposeUri(const TUri& uri);

// Removes "." and ".." segments the way references are resolved: ".." never
// climbs above the root, so the result never holds a dot segment.
std::string RemoveDotSegments(std::string_view path);

// Decodes the escapes of letters, digits, "-", ".", "_" and "~" (they mean the
// same written plainly) and writes the hexadecimal digits of every other escape
// in upper case. "%2e%2e" thereby becomes a ".." that dot removal can see.
// Bytes that may not stand in an address as they are (blanks, control bytes,
// bytes above 127, '"', "<", ">", "\", "`", "{", "}") and a "%" that starts
// no escape are %-encoded, so one decoding gives back exactly what was meant.
std::string NormalizePercentEncoding(std::string_view text);

// Resolves `reference` against the absolute `base`. A reference whose scheme
// equals the base's and that has no authority ("http:page.html") counts as
// relative, as browsers read it. The result's path has no dot segments.
TUri ResolveReference(const TUri& base, const TUri& reference);

// The usual equivalences: escapes of the path and the query normalised and dot
// segments removed; for an address with an authority also the host in lower
// case, the scheme's default port (80 http, 21 ftp, 443 https) and an empty
// port dropped, and an empty path made "/".
void NormalizeUri(TUri& uri);

// The scheme's well-known port ("80", "21", "443"), "" for other schemes.
std::string DefaultPortOf(std::string_view scheme);

// True for a host a name lookup or an address can stand for: a DNS name
// (labels of letters, digits, "-" and "_", 1 to 63 bytes each, none starting
// or ending with "-", at most 253 bytes, one final "." allowed), or an IPv6
// literal in brackets. Dotted numbers pass as names. Empty labels ("." or
// ".."), escapes, blanks and every other byte fail.
bool IsValidHostName(std::string_view host);

// The key an address is compared by in the item list: a full address (scheme
// and authority) normalised and without its fragment, anything else as
// written; then in lower case, with one trailing "/" dropped.
std::string AddressKey(std::string_view url);
// The same key, into `key`, for an address that is normalised already and has
// no fragment (ComposeUri of a NormalizeUri'd address with an authority).
// Parsing and normalising such an address again gives it back unchanged, so
// only the letter case and the trailing "/" are left to do.
void NormalizedAddressKey(std::string_view address, std::string& key);

// Trims blanks and control bytes from both ends and drops every tab, CR and
// LF inside, as browsers do with a link before reading it.
std::string CleanLinkText(std::string_view text);

}  // namespace quarrion
