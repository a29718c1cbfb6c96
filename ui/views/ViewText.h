// Byte strings of the engine as the views show them: UTF-8, or Latin-1 when
// the bytes are not valid UTF-8 (old project files, servers that send either),
// and the cell texts of numbers and dates that several views share.
#pragma once

#include <QString>
#include <cstdint>
#include <string_view>

#include "platform/DateTime.h"

namespace quarrion {

QString ViewText(std::string_view bytes);
// Digits grouped by three; "" for a negative value (not known).
QString CountText(int64_t value);
// "dd mmm yyyy, hh:nn:ss GMT"; "" for a time that is not positive.
QString GmtDateText(platform::TDateTime value);

}  // namespace quarrion
