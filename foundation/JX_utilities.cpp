#include "foundation/JX_utilities.h"

namespace quarrion {

std::string AddTrailingBackslash(std::string_view s) {
  std::string result(s);
  if (result.empty() || result.back() != '/') result += '/';
  return result;
}

}  // namespace quarrion
