// The mirror's local layout: the one mapping from an address to its folders and
// file name under the project folder, names that are safe and short enough for
// the file system, the check that a path stays inside the project folder, the
// relative link from one local file to another, and the escaping of the text a
// link becomes inside a page. Pure functions; owns nothing.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "foundation/UrlResolve.h"

namespace quarrion {

// Longest file or folder name we make, in bytes: the file system takes 255, and
// the partial file adds ".JX" and a renamed file a number.
inline constexpr std::size_t kMaxLocalNameBytes = 240;
// Longest full local path we make: the system takes 4095 bytes, and the partial
// file, a number for a taken name and a rewrite's temporary file in the same
// folder add a few. A deeper address has no place in the mirror.
inline constexpr std::size_t kMaxLocalPathBytes = 4000;

// Where an address lives in the mirror, relative to the project folder.
struct TLocalLayout {
  std::vector<std::string> Folders;  // the site folder first; every entry a safe name
  std::string FileName;              // a safe name
  // The name the file type is judged by: the decoded document, or the default
  // file name when the address names no document.
  std::string TypeName;
};

// The layout of an absolute address (normalised, with a host). Site folder:
// "ftp@" for ftp, the host, "@" and the port (the scheme's default when none is
// written). Folders: the segments of the path, where a query value after "="
// that names a file counts as the document, and a query value that is itself a
// full address gives that address's layout (a redirector mirrors its target),
// below the asked site's folder when the target is on another site.
// File name: the document, with ".htm" added when it has no extension, or
// `defaultFilename` when there is none. Every part is %-decoded exactly once,
// cleaned by the foundation's sanitiser, has ":" and "?" turned into "@" and is
// shortened to kMaxLocalNameBytes. False when the address has no host or one
// that is neither a name nor an address (IsValidHostName).
bool MirrorLayoutOf(const TUri& absolute, std::string_view defaultFilename, TLocalLayout& layout);

// Only the layout's TypeName, at a fraction of the cost; false exactly when
// MirrorLayoutOf is.
bool MirrorTypeNameOf(const TUri& absolute, std::string_view defaultFilename, std::string& typeName);

// One name from one raw (still %-encoded) piece of an address: decoded once,
// sanitised, ":" and "?" made "@", shortened. Never empty, ".", ".." or
// holding "/", "\", "%" or control bytes.
std::string SafeLocalName(std::string_view rawSegment);
// The same for a name that is plain text already (an option value): nothing
// in it is decoded.
std::string SafePlainName(std::string_view name);

// Names longer than `limit` bytes become their first bytes (never cutting a
// UTF-8 character), "~", eight hexadecimal digits of a hash of the whole name
// and the extension, so the same long name always gives the same short one and
// two long names that share a beginning stay apart.
std::string ShortenLocalName(std::string_view name, std::size_t limit = kMaxLocalNameBytes);

// "name.ext" with N: "nameN.ext"; a folder name with N: "nameN". Both shortened.
std::string NumberedFileName(std::string_view name, int n);
std::string NumberedFolderName(std::string_view name, int n);

// True when `path` names something strictly inside `folder`: it starts with the
// folder and "/", and the rest is a chain of names none of which is empty, "."
// or "..". An empty folder contains nothing.
bool IsInsideFolder(std::string_view folder, std::string_view path);

// The link that leads from the page saved as `fromFile` to `toFile` (both full
// local paths): "../" for each folder of the page not shared, then the rest of
// the target's path, each name %-encoded where a link needs it.
std::string RelativeLinkBetween(std::string_view fromFile, std::string_view toFile);

// A local name as one segment of a link: everything but letters, digits and
// "-._~!$()*+,;=@" is %-encoded (a blank, a quote, "#", "?", "%", ":", "&",
// bytes above 127).
std::string EncodeLinkSegment(std::string_view segment);

// An address as written back into a page: blanks, control bytes, quotes, "<",
// ">", "`" and "\" %-encoded, so it can neither end the attribute nor a script
// string; everything else as it stands.
std::string EncodeUrlForPage(std::string_view url);

// Text for the inside of a single- or double-quoted script string.
std::string EscapeScriptString(std::string_view text);

// Text for an attribute value: "&" as "&amp;" and the attribute's quote ('"' or
// '\'') as a character reference; with `quote` 0 (an unquoted value) only "&".
std::string EscapeForAttribute(std::string_view text, char quote);
// True when an unquoted attribute value holding `text` would end early or
// change meaning (a blank, a quote, "<", ">" or "`" inside, or nothing at all).
bool NeedsAttributeQuotes(std::string_view text);

// The part after the last "/" (all of it when there is none).
std::string_view FileNameOf(std::string_view path);
// The part up to and including the last "/" ("" when there is none).
std::string_view FolderOf(std::string_view path);
// The extension of the file name of `path`, with its dot; "" when none.
std::string_view ExtensionOf(std::string_view path);

}  // namespace quarrion
