// Arbitrary bytes as FTP LIST text: the whole input as one line, then every
// line of it, as a download worker would feed them. Beyond not crashing, an
// accepted line always has a name and, when dated, a real date and time.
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
  if (entry.Date.HasDate) {
    // A real calendar date; only 29 February is let through without a leap
    // year, because a Unix line without a year gets a guessed one.
    constexpr int kDays[] = {31, 29, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    const auto& d = entry.Date;
    if (d.Month < 1 || d.Month > 12 || d.Day < 1 || d.Day > kDays[d.Month - 1]) __builtin_trap();
    if (d.Year < 1 || d.Year > 9999) __builtin_trap();
    if (d.HasTime && (d.Hour < 0 || d.Hour > 23 || d.Minute < 0 || d.Minute > 59)) __builtin_trap();
  }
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
