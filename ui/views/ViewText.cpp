/*
 * Turns engine byte strings, counts and stored dates into the QStrings the views display.
 */
#include "ui/views/ViewText.h"

#include <QStringDecoder>
#include <cstdio>

#include "foundation/JX_utilities.h"

namespace quarrion {

QString ViewText(std::string_view bytes) {
  // A stateless decoder treats each call's bytes as complete. On any invalid sequence, hasError is
  // set and the whole string is redone as Latin-1, which maps every byte and cannot fail.
  QStringDecoder utf8(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless);
  QString text = utf8.decode(QByteArrayView(bytes.data(), static_cast<qsizetype>(bytes.size())));
  if (!utf8.hasError()) return text;
  return QString::fromLatin1(bytes.data(), static_cast<qsizetype>(bytes.size()));
}

QString CountText(int64_t value) {
  // A negative count means unknown, shown as an empty cell.
  if (value < 0) return {};
  return QString::fromStdString(IntToStrThousands(value));
}

QString GmtDateText(platform::TDateTime value) {
  // Past the year 9999 a stored date is damaged: nothing to show.
  if (!(value > 0) || value >= 2958466.0) return {};
  int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0, msec = 0;
  // The month comes back as 1 to 12, so `month - 1` indexes ShortMonthNames from 0.
  platform::DecodeDate(value, year, month, day);
  platform::DecodeTime(value, hour, minute, second, msec);
  char text[64];
  std::snprintf(text, sizeof text, "%02d %s %04d, %02d:%02d:%02d GMT", day,
                ShortMonthNames[static_cast<std::size_t>(month - 1)], year, hour, minute, second);
  return QString::fromLatin1(text);
}

}  // namespace quarrion
