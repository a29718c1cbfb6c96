// Feeds arbitrary bytes to reference resolution: parsing and composing give
// the same parts back, normalising twice changes nothing more, a normalised
// address is keyed the same without a second pass, and a resolved path never
// keeps a dot segment.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "foundation/UrlResolve.h"

namespace {

void Check(bool ok) {
  if (!ok) std::abort();
}

bool SameParts(const quarrion::TUri& a, const quarrion::TUri& b) {
  return a.Scheme == b.Scheme && a.HasAuthority == b.HasAuthority && a.HasUserInfo == b.HasUserInfo &&
         a.UserInfo == b.UserInfo && a.Host == b.Host && a.Port == b.Port && a.Path == b.Path &&
         a.HasQuery == b.HasQuery && a.Query == b.Query && a.HasFragment == b.HasFragment &&
         a.Fragment == b.Fragment;
}

void CheckNoDotSegment(std::string_view path) {
  std::size_t pos = 0;
  while (pos <= path.size()) {
    auto slash = path.find('/', pos);
    if (slash == std::string_view::npos) slash = path.size();
    const std::string_view segment = path.substr(pos, slash - pos);
    Check(segment != "." && segment != "..");
    pos = slash + 1;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  using namespace quarrion;
  const std::string_view input(reinterpret_cast<const char*>(data), size);

  TUri uri;
  if (ParseUriReference(input, uri)) {
    TUri again;
    Check(ParseUriReference(ComposeUri(uri), again));
    // A path without an authority that starts with "//" is written with "/." before it.
    if (uri.HasAuthority || !uri.Path.starts_with("//")) Check(SameParts(uri, again));

    // A host that passes names a server: never a dot segment, never a byte a
    // folder name or a request could not carry.
    if (IsValidHostName(uri.Host)) {
      Check(uri.Host != "." && uri.Host != ".." && !uri.Host.empty());
      for (const char c : uri.Host)
        Check(c != '/' && c != '\\' && c != '%' && static_cast<unsigned char>(c) > 0x20);
    }

    TUri normal = uri;
    NormalizeUri(normal);
    CheckNoDotSegment(normal.Path);
    TUri twice = normal;
    NormalizeUri(twice);
    Check(SameParts(normal, twice));
    for (const char c : normal.Path)
      Check(static_cast<unsigned char>(c) > 0x20 && static_cast<unsigned char>(c) < 0x7F);
    // A resolved link's address is keyed without a second normalising pass.
    if (!normal.Scheme.empty() && normal.HasAuthority) {
      normal.HasFragment = false;
      normal.Fragment.clear();
      const std::string address = ComposeUri(normal);
      std::string key;
      NormalizedAddressKey(address, key);
      Check(key == AddressKey(address));
      Check(key == AddressKey(input));
    }

    TUri base;
    Check(ParseUriReference("http://h.test/a/b/c?q", base));
    const TUri resolved = ResolveReference(base, uri);
    CheckNoDotSegment(resolved.Path);
    Check(!resolved.Scheme.empty());
  }
  Check(RemoveDotSegments(RemoveDotSegments(input)) == RemoveDotSegments(input));
  const std::string clean = CleanLinkText(input);
  Check(clean.find_first_of("\t\r\n") == std::string::npos);
  return 0;
}
