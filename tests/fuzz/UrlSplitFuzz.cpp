// Feeds arbitrary relocation targets and base paths to the address splitter:
// no crash, and every part it returns is made of the text it was given.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "foundation/AsciiText.h"
#include "net/UrlSplit.h"

namespace {

void Check(bool ok) {
  if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  using namespace quarrion;
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  // First line: the base path; the rest: the address.
  const std::size_t cut = input.find('\n');
  const std::string_view base = cut == std::string_view::npos ? std::string_view() : input.substr(0, cut);
  const std::string_view url = cut == std::string_view::npos ? input : input.substr(cut + 1);

  std::string proto = "x", user = "x", pass = "x", host = "x", port = "x", path(base);
  RelativeToAbsoluteUrl(url, proto, user, pass, host, port, path);
  Check(user.size() + pass.size() + host.size() + port.size() <= url.size());
  Check(path.size() <= url.size() + base.size() + 1);
  Check(proto.size() <= url.size() || proto == "http");
  if (url.empty()) Check(proto.empty() && host.empty() && path.empty());

  const std::string basePath = UrlBasePath(input);
  Check(input.starts_with(basePath));
  Check(basePath.empty() || basePath.back() == '/' || basePath.back() == ':');

  for (const char ch : input) {
    const int v = HexValue(ch);
    Check(IsHexDigit(ch) ? (v >= 0 && v <= 15) : v == -1);
  }
  return 0;
}
