// The system's proxy setting as the options dialog's "Find" reads it: entries
// "name=host:port" joined by ";", here built from the http_proxy and
// ftp_proxy environment variables (the lower-case form first, then the
// upper-case one).
#pragma once

#include <string>
#include <string_view>

namespace platform {

// "http=host:port;ftp=host:port", with only the kinds that are set; "" when
// neither is. Scheme, user part and path of a variable's address are dropped.
std::string SystemProxyServer();

// The "host:port" of one proxy variable's value ("http://user@host:3128/"
// gives "host:3128"); "" for an empty or blank value.
std::string ProxyHostPort(std::string_view value);

}  // namespace platform
