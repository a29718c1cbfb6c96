// Arbitrary bytes as a settings store file, the way a damaged or hand-edited
// file would reach the store: the only failure allowed is ERegistryCorrupt,
// and whatever parses must come back unchanged from its own normal form.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "platform/Registry.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  std::string once;
  try {
    once = platform::NormalizeRegistryText(text);
  } catch (const platform::ERegistryCorrupt&) {
    return 0;
  }
  if (platform::NormalizeRegistryText(once) != once) __builtin_trap();
  return 0;
}
