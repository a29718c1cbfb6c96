// Splitting the addresses the HTTP client is given into scheme, user,
// password, host, port and path, with "./" and "../" forms resolved against
// the previous path; and the directory part of a path.
#pragma once

#include <string>
#include <string_view>

namespace quarrion {

// Clears the six outputs, having first read `path` as the base for "./" and
// "../" forms (those set only `path`). A scheme is lower-cased; a text before
// "://" that cannot be a scheme makes proto "http" and the text is split as one
// without a scheme (host, then path from the first "/" or "?"). A "#" fragment
// is not recognised: callers cut it first.
void RelativeToAbsoluteUrl(std::string_view url, std::string& proto, std::string& user, std::string& pass,
                           std::string& host, std::string& port, std::string& path);

// The text up to and including the last "/" or ":" before any "?"; empty when
// there is none.
std::string UrlBasePath(std::string_view url);

}  // namespace quarrion
