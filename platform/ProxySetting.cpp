/*
 * Each kind is read from its pair of environment variables, lower-case name first, and the first
 * non-empty value is reduced to "host:port" by ProxyHostPort. SystemProxyServer then joins the
 * kinds that gave one as "name=host:port" entries separated by ";".
 */
#include "platform/ProxySetting.h"

#include <cstdlib>

namespace platform {
namespace {

std::string_view Trim(std::string_view s) {
  const auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
  while (!s.empty() && blank(s.front())) s.remove_prefix(1);
  while (!s.empty() && blank(s.back())) s.remove_suffix(1);
  return s;
}

std::string Variable(const char* lower, const char* upper) {
  for (const char* name : {lower, upper}) {
    const char* value = std::getenv(name);
    // A variable set to "" falls through to the upper-case one, but a value of only blanks returns
    // "" here and stops the search.
    if (value != nullptr && *value != '\0') return ProxyHostPort(value);
  }
  return {};
}

}  // namespace

std::string ProxyHostPort(std::string_view value) {
  std::string_view s = Trim(value);
  // The scheme goes first so its "//" is not taken for the path; the path is cut before looking
  // for '@', so an '@' in it is kept out. rfind keeps only what follows the last '@': "a@b@h:1"
  // gives "h:1".
  if (const auto scheme = s.find("://"); scheme != std::string_view::npos) s.remove_prefix(scheme + 3);
  if (const auto path = s.find('/'); path != std::string_view::npos) s = s.substr(0, path);
  if (const auto user = s.rfind('@'); user != std::string_view::npos) s.remove_prefix(user + 1);
  return std::string(s);
}

std::string SystemProxyServer() {
  std::string result;
  const auto add = [&result](std::string_view name, const std::string& hostPort) {
    // A kind with no address adds nothing, so with only http set the result is "http=h:1" with no
    // ";".
    if (hostPort.empty()) return;
    if (!result.empty()) result += ';';
    result.append(name).append("=").append(hostPort);
  };
  add("http", Variable("http_proxy", "HTTP_PROXY"));
  add("ftp", Variable("ftp_proxy", "FTP_PROXY"));
  return result;
}

}  // namespace platform
