// Date-times as the program stores them: a double counting days since
// 1899-12-30, the fraction being the time of day. Owns the conversions to and
// from time_t / std::chrono (UTC and local time), "now", and the encoding and
// decoding of calendar and clock parts.
#pragma once

#include <chrono>
#include <cstdint>
#include <ctime>

namespace platform {

using TDateTime = double;

// 1970-01-01 00:00 as a day count.
inline constexpr double kUnixEpochDays = 25569.0;
inline constexpr int64_t kSecondsPerDay = 86400;
inline constexpr int64_t kMSecsPerDay = 86400000;

// Before 1899-12-30 the integer part is the day and the fraction, taken
// positively, is the time of day: -1.25 is 1899-12-29 06:00, not 18:00 of
// the day before. These two map that encoding to and from a plain linear day
// count, on which arithmetic is straightforward.
double DateTimeToLinearDays(TDateTime value);
TDateTime LinearDaysToDateTime(double days);

// Calendar and clock parts. The Try forms return false for parts out of range
// (years 1..9999, hours 0..23, minutes and seconds 0..59, msec 0..999); the
// plain forms throw std::invalid_argument for them.
bool TryEncodeDate(int year, int month, int day, TDateTime& result);
bool TryEncodeTime(int hour, int minute, int second, int msec, TDateTime& result);
TDateTime EncodeDate(int year, int month, int day);
TDateTime EncodeTime(int hour, int minute, int second, int msec = 0);
TDateTime EncodeDateTime(int year, int month, int day, int hour, int minute, int second, int msec = 0);

// Decoding rounds to the nearest millisecond first, so a value a hair below
// midnight decodes as the next day at 00:00:00.000.
void DecodeDate(TDateTime value, int& year, int& month, int& day);
void DecodeTime(TDateTime value, int& hour, int& minute, int& second, int& msec);

// UTC conversions: the date-time is read as a UTC wall-clock time.
TDateTime UnixToDateTime(int64_t seconds);
int64_t DateTimeToUnix(TDateTime value);  // rounded to the nearest second
TDateTime TimePointToDateTime(std::chrono::system_clock::time_point tp);
std::chrono::system_clock::time_point DateTimeToTimePoint(TDateTime value);  // millisecond precision

// Local conversions: the date-time is read as a wall-clock time in the
// process's time zone (TZ). A local time that does not exist or occurs twice
// around a daylight-saving change is resolved the way mktime does.
TDateTime UnixToLocalDateTime(int64_t seconds);
int64_t LocalDateTimeToUnix(TDateTime value);
TDateTime UtcToLocal(TDateTime utc);
TDateTime LocalToUtc(TDateTime local);

// The current time, local and UTC.
TDateTime Now();
TDateTime NowUtc();

}  // namespace platform
