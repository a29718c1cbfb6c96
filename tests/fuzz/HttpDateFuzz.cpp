// Feeds arbitrary "last-modified" values to the worker's date reader: no crash,
// and a result is either -1.0 or a real date within the calendar's range.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "engine/uHttpThread.h"
#include "platform/DateTime.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const double d = quarrion::HttpDateToDateTime(input);
  if (d != -1.0) {
    const double first = platform::EncodeDate(1, 1, 1);
    const double last = platform::EncodeDateTime(9999, 12, 31, 23, 59, 59);
    if (!std::isfinite(d) || d < first - 1 || d > last) std::abort();
  }
  return 0;
}
