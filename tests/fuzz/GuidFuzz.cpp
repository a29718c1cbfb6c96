// Arbitrary bytes as a class identifier read from the classes store: the parser
// must never read past the text, and whatever it accepts must come back the
// same through its written form.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "platform/Com.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto guid = platform::ParseGuid(text);
  if (!guid) return 0;
  if (platform::ParseGuid(platform::GuidToString(*guid)) != guid) __builtin_trap();
  return 0;
}
