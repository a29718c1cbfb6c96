// Arbitrary bytes as FTP LIST text: the whole input as one line, then every
// line of it, as a download worker would feed them. Beyond not crashing, an
// accepted line always has a name and, when dated, a real month.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "net/uFtpListParser.h"

namespace {

void Check(std::string_view line) {
  quarrion::TFtpDirEntry entry;
  if (!quarrion::ParseFtpListLine(line, entry)) {
    if (!entry.Name.empty()) __builtin_trap();
    return;
  }
  if (entry.Name.empty()) __builtin_trap();
  if (entry.Date.HasDate && (entry.Date.Month < 1 || entry.Date.Month > 12)) __builtin_trap();
  if (entry.Size < -2) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  Check(text);
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = text.substr(start, end - start);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    Check(line);
    start = end + 1;
  }
  return 0;
}
