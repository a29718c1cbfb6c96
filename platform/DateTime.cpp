/*
 * Converts between TDateTime, the Unix clock and the local time zone. A TDateTime counts days from
 * 1899-12-30, with the time of day as the fraction. Before that day the whole part counts back
 * while the fraction still counts forward. The arithmetic therefore goes through a linear day
 * count, where the fraction is simply added. Most conversions split a value into a day number and
 * milliseconds of day, so chrono's civil calendar handles the date and integer math handles the
 * time; local conversions go through localtime_r and mktime.
 */
#include "platform/DateTime.h"

#include <cmath>
#include <stdexcept>

namespace platform {

namespace {

using std::chrono::days;
using std::chrono::sys_days;
using std::chrono::year_month_day;

int64_t FloorDiv(int64_t a, int64_t b) {
  int64_t q = a / b;
  // Rounds toward minus infinity: -1 ms divided by a day's milliseconds gives day -1, not 0, so
  // the remainder always lies within one day.
  if ((a % b != 0) && ((a < 0) != (b < 0))) --q;
  return q;
}

// A date-time split into a linear day number (0 = 1899-12-30) and the
// milliseconds of that day, after rounding to the nearest millisecond.
struct TDayAndMs {
  int64_t Day;
  int64_t Ms;
};

TDayAndMs SplitToMs(TDateTime value) {
  // Rounding before the split keeps a value a hair under a whole millisecond from decoding one
  // millisecond early; 0.5 gives day 0 and 43200000 ms.
  const auto total = static_cast<int64_t>(std::llround(DateTimeToLinearDays(value) * kMSecsPerDay));
  const int64_t day = FloorDiv(total, kMSecsPerDay);
  return {day, total - day * kMSecsPerDay};
}

TDateTime FromDayAndMs(int64_t day, int64_t ms) {
  return LinearDaysToDateTime(static_cast<double>(day) + static_cast<double>(ms) / kMSecsPerDay);
}

year_month_day CivilFromDay(int64_t day) {
  // The day number is shifted by the Unix epoch's day number because sys_days counts from
  // 1970-01-01.
  return year_month_day{sys_days{days{day - static_cast<int64_t>(kUnixEpochDays)}}};
}

// Days since the Unix epoch for a civil date, without range checks.
int64_t DayFromCivil(int year, int month, int day) {
  const year_month_day ymd{std::chrono::year{year}, std::chrono::month{static_cast<unsigned>(month)},
                           std::chrono::day{static_cast<unsigned>(day)}};
  return sys_days{ymd}.time_since_epoch().count() + static_cast<int64_t>(kUnixEpochDays);
}

TDateTime FromTm(const std::tm& tm, int64_t extraMs) {
  const int64_t day = DayFromCivil(tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday);
  // A leap second is shown as the last second of its minute.
  const int second = tm.tm_sec > 59 ? 59 : tm.tm_sec;
  const int64_t ms = ((tm.tm_hour * 60 + tm.tm_min) * 60 + second) * int64_t{1000} + extraMs;
  return FromDayAndMs(day, ms);
}

// Local wall-clock fields of a whole-second date-time, through mktime.
int64_t LocalSecondsToUnix(int64_t day, int64_t secondsOfDay) {
  const year_month_day ymd = CivilFromDay(day);
  std::tm tm{};
  tm.tm_year = static_cast<int>(ymd.year()) - 1900;
  tm.tm_mon = static_cast<int>(static_cast<unsigned>(ymd.month())) - 1;
  tm.tm_mday = static_cast<int>(static_cast<unsigned>(ymd.day()));
  tm.tm_hour = static_cast<int>(secondsOfDay / 3600);
  tm.tm_min = static_cast<int>(secondsOfDay / 60 % 60);
  tm.tm_sec = static_cast<int>(secondsOfDay % 60);
  // -1 lets mktime decide whether daylight saving applies to that wall-clock time.
  tm.tm_isdst = -1;
  return static_cast<int64_t>(std::mktime(&tm));
}

}  // namespace

double DateTimeToLinearDays(TDateTime value) {
  if (value >= 0) return value;
  // Example: -1.25 (29 December 1899, 06:00) has whole part -1 and fraction .25 forward, giving
  // linear -0.75.
  const double whole = std::trunc(value);
  return whole + (whole - value);
}

TDateTime LinearDaysToDateTime(double days) {
  if (days >= 0) return days;
  // Inverse of DateTimeToLinearDays: linear -0.75 floors to -1 and yields -1.25.
  const double whole = std::floor(days);
  return whole - (days - whole);
}

bool TryEncodeDate(int year, int month, int day, TDateTime& result) {
  // The range test comes first so chrono gets only values it can hold; ok() then refuses days the
  // month lacks, such as 30 February.
  if (year < 1 || year > 9999 || month < 1 || month > 12 || day < 1 || day > 31) return false;
  const year_month_day ymd{std::chrono::year{year}, std::chrono::month{static_cast<unsigned>(month)},
                           std::chrono::day{static_cast<unsigned>(day)}};
  if (!ymd.ok()) return false;
  // A whole day number is the same in both encodings, so no conversion is needed.
  result = static_cast<double>(DayFromCivil(year, month, day));
  return true;
}

bool TryEncodeTime(int hour, int minute, int second, int msec, TDateTime& result) {
  if (hour < 0 || hour > 23 || minute < 0 || minute > 59 || second < 0 || second > 59 || msec < 0 ||
      msec > 999)
    return false;
  // Example: 12:00:00.000 is 43200000 ms, half a day, giving 0.5.
  result = static_cast<double>(((hour * 60 + minute) * 60 + second) * int64_t{1000} + msec) / kMSecsPerDay;
  return true;
}

TDateTime EncodeDate(int year, int month, int day) {
  TDateTime result = 0;
  if (!TryEncodeDate(year, month, day, result)) throw std::invalid_argument("Invalid date");
  return result;
}

TDateTime EncodeTime(int hour, int minute, int second, int msec) {
  TDateTime result = 0;
  if (!TryEncodeTime(hour, minute, second, msec, result)) throw std::invalid_argument("Invalid time");
  return result;
}

TDateTime EncodeDateTime(int year, int month, int day, int hour, int minute, int second, int msec) {
  const TDateTime date = EncodeDate(year, month, day);
  const TDateTime time = EncodeTime(hour, minute, second, msec);
  // The parts are summed as linear days and converted once, so a date before 1899-12-30 still gets
  // a forward fraction.
  return LinearDaysToDateTime(date + time);
}

void DecodeDate(TDateTime value, int& year, int& month, int& day) {
  const year_month_day ymd = CivilFromDay(SplitToMs(value).Day);
  year = static_cast<int>(ymd.year());
  month = static_cast<int>(static_cast<unsigned>(ymd.month()));
  day = static_cast<int>(static_cast<unsigned>(ymd.day()));
}

void DecodeTime(TDateTime value, int& hour, int& minute, int& second, int& msec) {
  const int64_t ms = SplitToMs(value).Ms;
  hour = static_cast<int>(ms / 3600000);
  minute = static_cast<int>(ms / 60000 % 60);
  second = static_cast<int>(ms / 1000 % 60);
  msec = static_cast<int>(ms % 1000);
}

TDateTime UnixToDateTime(int64_t seconds) {
  const int64_t day = FloorDiv(seconds, kSecondsPerDay);
  // FloorDiv keeps the second of day non-negative for times before 1970.
  return FromDayAndMs(day + static_cast<int64_t>(kUnixEpochDays), (seconds - day * kSecondsPerDay) * 1000);
}

int64_t DateTimeToUnix(TDateTime value) {
  const double linear = DateTimeToLinearDays(value) - kUnixEpochDays;
  // Rounds to the nearest whole second.
  return static_cast<int64_t>(std::llround(linear * kSecondsPerDay));
}

TDateTime TimePointToDateTime(std::chrono::system_clock::time_point tp) {
  // Floored to milliseconds, so a time point before 1970 rounds down rather than toward zero.
  const int64_t ms = std::chrono::floor<std::chrono::milliseconds>(tp).time_since_epoch().count();
  const int64_t day = FloorDiv(ms, kMSecsPerDay);
  return FromDayAndMs(day + static_cast<int64_t>(kUnixEpochDays), ms - day * kMSecsPerDay);
}

std::chrono::system_clock::time_point DateTimeToTimePoint(TDateTime value) {
  const TDayAndMs parts = SplitToMs(value);
  const int64_t ms = (parts.Day - static_cast<int64_t>(kUnixEpochDays)) * kMSecsPerDay + parts.Ms;
  return std::chrono::system_clock::time_point{std::chrono::milliseconds{ms}};
}

TDateTime UnixToLocalDateTime(int64_t seconds) {
  const auto t = static_cast<std::time_t>(seconds);
  std::tm tm{};
  // When localtime_r fails, the value is returned as UTC.
  if (localtime_r(&t, &tm) == nullptr) return UnixToDateTime(seconds);
  return FromTm(tm, 0);
}

int64_t LocalDateTimeToUnix(TDateTime value) {
  // Rounding to whole seconds before mktime drops the milliseconds.
  const auto seconds = static_cast<int64_t>(std::llround(DateTimeToLinearDays(value) * kSecondsPerDay));
  const int64_t day = FloorDiv(seconds, kSecondsPerDay);
  return LocalSecondsToUnix(day, seconds - day * kSecondsPerDay);
}

TDateTime UtcToLocal(TDateTime utc) {
  const int64_t ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(DateTimeToTimePoint(utc).time_since_epoch())
          .count();
  const int64_t seconds = FloorDiv(ms, 1000);
  const auto t = static_cast<std::time_t>(seconds);
  std::tm tm{};
  if (localtime_r(&t, &tm) == nullptr) return utc;
  // localtime_r works in whole seconds, so the milliseconds are carried across separately.
  return FromTm(tm, ms - seconds * 1000);
}

TDateTime LocalToUtc(TDateTime local) {
  const TDayAndMs parts = SplitToMs(local);
  // The wall-clock seconds go through mktime and the milliseconds are added back afterwards.
  const int64_t unixSeconds = LocalSecondsToUnix(parts.Day, parts.Ms / 1000);
  const int64_t ms = unixSeconds * 1000 + parts.Ms % 1000;
  const int64_t day = FloorDiv(ms, kMSecsPerDay);
  return FromDayAndMs(day + static_cast<int64_t>(kUnixEpochDays), ms - day * kMSecsPerDay);
}

TDateTime Now() {
  // Current local time, converted from the UTC clock.
  return UtcToLocal(NowUtc());
}

TDateTime NowUtc() {
  return TimePointToDateTime(std::chrono::system_clock::now());
}

}  // namespace platform
