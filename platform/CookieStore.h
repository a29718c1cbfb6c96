// The process-wide cookie store: the browser pane fills it from its own
// cookies and the engine reads the ones for an address. It is empty until
// something fills it. Safe to use from any thread.
#pragma once

#include <string>
#include <string_view>

namespace platform {

// Remembers cookie `name` = `value` for the host of `url`, valid below `path`
// ("/" when empty). A cookie of the same host, path and name is replaced.
void InternetSetCookie(std::string_view url, std::string_view name, std::string_view value,
                       std::string_view path = "/");
// "name=value; name2=value2" for every cookie whose host equals the address's
// (letter case ignored) and whose path starts the address's path; "" when none.
std::string InternetGetCookie(std::string_view url);
// Forgets every cookie.
void InternetClearCookies();

}  // namespace platform
