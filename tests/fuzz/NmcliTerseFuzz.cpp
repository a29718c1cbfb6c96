// The NetworkManager client's terse output as our dial-up code reads it: any
// bytes split into lines of fields without a crash, and re-escaping the
// fields of a line gives back a line that reads the same.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "platform/Nmcli.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view out(reinterpret_cast<const char*>(data), size);
  for (const auto& fields : platform::ParseNmcliTerse(out)) {
    std::string line;
    for (std::size_t i = 0; i < fields.size(); ++i) {
      if (i > 0) line += ':';
      for (char c : fields[i]) {
        if (c == ':' || c == '\\') line += '\\';
        line += c;
      }
    }
    if (line.find('\n') != std::string::npos || line.find('\r') != std::string::npos) continue;
    const auto again = platform::ParseNmcliTerse(line);
    if (!line.empty() && (again.size() != 1 || again[0] != fields)) __builtin_trap();
  }
  return 0;
}
