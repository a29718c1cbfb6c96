// Feeds arbitrary bytes to the address helpers and checks what they promise:
// no crash, bounded results, and that sanitised names can never leave a folder.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "foundation/uUrlParser.h"

namespace {

void Check(bool ok) {
  if (!ok) std::abort();
}

// A name fit to be one folder entry: not empty, not "." or "..", no control byte, DEL, separator
// or '%'. Decoding it must change nothing, so no later decode can bring back a separator.
void CheckSafeName(const std::string& name) {
  Check(!name.empty() && name != "." && name != "..");
  for (const char ch : name) {
    const auto c = static_cast<unsigned char>(ch);
    Check(c >= 0x20 && c != 0x7F && c != '/' && c != '\\' && c != '%');
  }
  Check(quarrion::UrlDecode(name) == name);
}

// The unsigned cast keeps bytes of 0x80 and above from counting as blank; only space and control
// bytes do.
bool IsBlank(char c) {
  return static_cast<unsigned char>(c) <= 0x20;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  using namespace quarrion;
  const std::string_view input(reinterpret_cast<const char*>(data), size);

  // Decoding can only shrink the text: "%41" is three bytes in and one byte "A" out.
  Check(UrlDecode(input).size() <= input.size());
  Check(DecodeHtmlEntities(input).size() <= input.size());

  const std::string canonical = CanonicalizeUrl(input);
  Check(canonical.empty() || (!IsBlank(canonical.front()) && !IsBlank(canonical.back())));
  Check(CanonicalizeUrl(canonical) == canonical);

  std::string scheme, host, path, document, extension, user, password, port;
  ParseUrl(input, scheme, host, path, document, extension, user, password, port);
  Check(document.find('/') == std::string::npos);
  Check(extension.empty() || (extension.front() == '.' && document.ends_with(extension)));
  Check(path.find('#') == std::string::npos);

  // Even the whole raw input, or an empty host with no port, must give a usable name, so an empty
  // input cannot come back as an empty name.
  CheckSafeName(SanitizePathSegment(input));
  CheckSafeName(SanitizePathSegment(host + PortSuffix(port)));
  CheckSafeName(SanitizePathSegment(document));
  for (const std::string& segment : UrlPathToSafeSegments(input)) CheckSafeName(segment);
  for (const std::string& segment : UrlPathToSafeSegments(path + document)) CheckSafeName(segment);

  // The mapping a later step applies must not bring back a separator or a dot name.
  std::string relative = UrlPathToSafeRelativePath(path);
  UrlToFileNameChars(relative);
  Check(relative.find("//") == std::string::npos);
  std::string_view rest = relative;
  // A trailing slash ends the loop with rest empty and passes, so "a/b/" is accepted; a leading
  // slash gives an empty first segment and "/a" fails.
  while (!rest.empty()) {
    const auto slash = rest.find('/');
    const std::string_view segment = rest.substr(0, slash);
    Check(!segment.empty() && segment != "." && segment != "..");
    if (slash == std::string_view::npos) break;
    rest.remove_prefix(slash + 1);
  }
  return 0;
}
