// The regional formats the program reads from "the system": the long time
// format, the short date format and the thousands separator. Linux gives no
// such strings in this notation, so they are fixed values in the style of an
// English (United States) desktop; tests may replace them.
#pragma once

#include <string>

namespace platform {

struct TLocaleFormats {
  // Format strings use h/H for hours, mm for minutes, ss for seconds, AMPM
  // for the morning/afternoon marker, d/M/y for day, month and year.
  std::string LongTimeFormat = "h:mm:ss AMPM";
  std::string ShortDateFormat = "M/d/yyyy";
  std::string ThousandSeparator = ",";
};

// A copy of the formats in force.
TLocaleFormats GetLocaleFormats();

// Replaces the formats (tests); ResetLocaleFormats brings back the fixed ones.
void SetLocaleFormats(const TLocaleFormats& formats);
void ResetLocaleFormats();

}  // namespace platform
