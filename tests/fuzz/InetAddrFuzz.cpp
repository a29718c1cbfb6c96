// Arbitrary bytes as a dotted address text, the way a host name from a page, a
// project file or a server reply reaches the classic parser: it must never read past
// the text, and whatever it accepts must come back unchanged through its dotted form.
#include <cstddef>
#include <cstdint>
#include <string>

#include "platform/WinSock.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);  // NUL-terminated copy
  const in_addr_t a = platform::inet_addr(text.c_str());
  if (a == INADDR_NONE) return 0;
  in_addr in{};
  in.s_addr = a;
  const std::string dotted = platform::inet_ntoa(in);
  if (platform::inet_addr(dotted.c_str()) != a) __builtin_trap();
  return 0;
}
