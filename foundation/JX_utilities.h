// Small helpers used all over the program: path separators, folder removal,
// file times, free space, size/time formatting and the month name table.
// Owns nothing but a few fixed tables.
#pragma once

#include <string>
#include <string_view>

namespace quarrion {

// Appends the path separator "/" unless `s` already ends with one; "" gives "/".
std::string AddTrailingBackslash(std::string_view s);

}  // namespace quarrion
