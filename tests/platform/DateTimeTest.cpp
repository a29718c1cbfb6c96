/*
 * Checks TDateTime, a double counting days from 1899-12-30 with its fraction as the time of day;
 * before that date the integer part counts back while the fraction still counts forward. Decode
 * and ExpectCivil split a value into calendar fields and compare them one by one. Further tests
 * cover the linear day count, millisecond rounding, refusal of bad parts, Unix seconds, chrono
 * time points, and local time under a TZ that ScopedTimeZone sets for one test and restores.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <string>

#include "platform/DateTime.h"

namespace platform {
namespace {

struct TCivil {
  int Year, Month, Day, Hour, Minute, Second, MSec;
};

// The value-initialised TCivil leaves no field unset, and both decoders read the same value.
TCivil Decode(TDateTime value) {
  TCivil c{};
  DecodeDate(value, c.Year, c.Month, c.Day);
  DecodeTime(value, c.Hour, c.Minute, c.Second, c.MSec);
  return c;
}

// The value is streamed with each failure so the failing case can be found in a table.
void ExpectCivil(TDateTime value, const TCivil& want) {
  const TCivil got = Decode(value);
  EXPECT_EQ(got.Year, want.Year) << value;
  EXPECT_EQ(got.Month, want.Month) << value;
  EXPECT_EQ(got.Day, want.Day) << value;
  EXPECT_EQ(got.Hour, want.Hour) << value;
  EXPECT_EQ(got.Minute, want.Minute) << value;
  EXPECT_EQ(got.Second, want.Second) << value;
  EXPECT_EQ(got.MSec, want.MSec) << value;
}

TEST(DateTimeTest, DayCountsMatchTheCalendarAtTheEpochEdges) {
  const struct {
    TDateTime Value;
    TCivil Civil;
  } cases[] = {
      {0.0, {1899, 12, 30, 0, 0, 0, 0}},
      {1.0, {1899, 12, 31, 0, 0, 0, 0}},
      {2.0, {1900, 1, 1, 0, 0, 0, 0}},
      {25569.0, {1970, 1, 1, 0, 0, 0, 0}},
      {25569.5, {1970, 1, 1, 12, 0, 0, 0}},
      {36526.0, {2000, 1, 1, 0, 0, 0, 0}},
      {36585.0, {2000, 2, 29, 0, 0, 0, 0}},
      {-1.0, {1899, 12, 29, 0, 0, 0, 0}},
      // Before the epoch the fraction is still the time of day.
      {-1.25, {1899, 12, 29, 6, 0, 0, 0}},
      {-2.75, {1899, 12, 28, 18, 0, 0, 0}},
      {-693593.0, {1, 1, 1, 0, 0, 0, 0}},
      {2958465.0, {9999, 12, 31, 0, 0, 0, 0}},
  };
  // Each case is checked both ways: decoding the value gives the parts, and encoding the parts
  // gives back the value. For -2.75, day -2 is 1899-12-28 and .75 adds 18 hours.
  for (const auto& c : cases) {
    ExpectCivil(c.Value, c.Civil);
    EXPECT_DOUBLE_EQ(EncodeDateTime(c.Civil.Year, c.Civil.Month, c.Civil.Day, c.Civil.Hour, c.Civil.Minute,
                                    c.Civil.Second, c.Civil.MSec),
                     c.Value);
  }
}

TEST(DateTimeTest, NegativeValuesMapToALinearDayCount) {
  // Linear days run without a jump across the epoch: -1.25 is day -1 plus 6 hours, that is -1 +
  // 0.25 = -0.75; positive values and whole negative days are unchanged.
  EXPECT_DOUBLE_EQ(DateTimeToLinearDays(-1.25), -0.75);
  EXPECT_DOUBLE_EQ(LinearDaysToDateTime(-0.75), -1.25);
  EXPECT_DOUBLE_EQ(DateTimeToLinearDays(2.5), 2.5);
  EXPECT_DOUBLE_EQ(LinearDaysToDateTime(-3.0), -3.0);
  // 1899-12-29 18:00 plus 12 hours is 1899-12-30 06:00.
  EXPECT_DOUBLE_EQ(LinearDaysToDateTime(DateTimeToLinearDays(-1.75) + 0.5), 0.25);
}

TEST(DateTimeTest, DecodingRoundsToTheMillisecondAndCarriesIntoTheNextDay) {
  // 1e-10 of a day is far less than half a millisecond, so decoding rounds up into the next day
  // instead of showing 23:59:59.999.
  ExpectCivil(1.0 - 1e-10, {1899, 12, 31, 0, 0, 0, 0});
  // The last millisecond of day 0 stays on day 0.
  ExpectCivil(EncodeTime(23, 59, 59, 999), {1899, 12, 30, 23, 59, 59, 999});
  ExpectCivil(EncodeDate(2024, 3, 1) + EncodeTime(13, 4, 5, 6), {2024, 3, 1, 13, 4, 5, 6});
}

TEST(DateTimeTest, InvalidPartsAreRefused) {
  // Starting out at 123 lets the last check show that no refused call writes to it.
  TDateTime out = 123;
  EXPECT_FALSE(TryEncodeDate(2023, 2, 29, out));
  // Years run from 1 to 9999, and 2023 has no February 29.
  EXPECT_FALSE(TryEncodeDate(0, 1, 1, out));
  EXPECT_FALSE(TryEncodeDate(10000, 1, 1, out));
  EXPECT_FALSE(TryEncodeDate(2024, 13, 1, out));
  EXPECT_FALSE(TryEncodeTime(24, 0, 0, 0, out));
  EXPECT_FALSE(TryEncodeTime(0, 60, 0, 0, out));
  EXPECT_FALSE(TryEncodeTime(0, 0, -1, 0, out));
  EXPECT_FALSE(TryEncodeTime(0, 0, 0, 1000, out));
  EXPECT_DOUBLE_EQ(out, 123);
  // The forms without Try throw instead of returning false.
  EXPECT_THROW(EncodeDate(2023, 2, 29), std::invalid_argument);
  EXPECT_THROW(EncodeTime(25, 0, 0), std::invalid_argument);
}

TEST(DateTimeTest, UnixSecondsConvertBothWays) {
  const struct {
    int64_t Unix;
    TDateTime Value;
  } cases[] = {
      {0, 25569.0},
      {86400, 25570.0},
      {-86400, 25568.0},
      {-2209161600, 0.0},            // 1899-12-30
      {-2209161600 - 21600, -1.75},  // 1899-12-29 18:00
      {946684800 + 43200, 36526.5},  // 2000-01-01 12:00
  };
  // -2209161600 is 1899-12-30 in Unix seconds; 21600 s back is 18:00 on the day before, which is
  // -1.75 here, not -1.25.
  for (const auto& c : cases) {
    EXPECT_DOUBLE_EQ(UnixToDateTime(c.Unix), c.Value) << c.Unix;
    EXPECT_EQ(DateTimeToUnix(c.Value), c.Unix) << c.Value;
  }
}

TEST(DateTimeTest, TimePointsKeepMilliseconds) {
  using namespace std::chrono;
  // 1700000000123 ms is 2023-11-14 22:13:20.123 UTC; the millisecond survives the trip through a
  // double and back.
  const system_clock::time_point tp{milliseconds{1700000000123}};
  const TDateTime value = TimePointToDateTime(tp);
  EXPECT_EQ(DateTimeToTimePoint(value), tp);
  ExpectCivil(value, {2023, 11, 14, 22, 13, 20, 123});
  // One millisecond before 1899-12-30 becomes 23:59:59.999 on the day before, and still converts
  // back exactly.
  const system_clock::time_point before{milliseconds{-2209161600000 - 1}};
  ExpectCivil(TimePointToDateTime(before), {1899, 12, 29, 23, 59, 59, 999});
  EXPECT_EQ(DateTimeToTimePoint(TimePointToDateTime(before)), before);
}

// Switches the process time zone for one test and puts the old one back.
class ScopedTimeZone {
 public:
  // The old TZ is saved before it is overwritten; tzset makes the C library read the new rules.
  explicit ScopedTimeZone(const char* tz) {
    if (const char* old = std::getenv("TZ")) old_ = old;
    setenv("TZ", tz, 1);
    tzset();
  }
  // Restores the saved TZ, or removes it if none was set, then has the library read it again.
  ~ScopedTimeZone() {
    if (old_) {
      setenv("TZ", old_->c_str(), 1);
    } else {
      unsetenv("TZ");
    }
    tzset();
  }

 private:
  std::optional<std::string> old_;
};

TEST(DateTimeTest, LocalTimeFollowsTheZoneAndDaylightSaving) {
  // Central European rules written out, so no zone database is needed.
  ScopedTimeZone zone("CET-1CEST,M3.5.0,M10.5.0/3");
  // 11:00 UTC is 12:00 in winter at UTC+1 and 13:00 in summer at UTC+2.
  const TDateTime winterUtc = EncodeDateTime(2024, 1, 15, 11, 0, 0);
  const TDateTime summerUtc = EncodeDateTime(2024, 7, 15, 11, 0, 0, 250);
  ExpectCivil(UtcToLocal(winterUtc), {2024, 1, 15, 12, 0, 0, 0});
  ExpectCivil(UtcToLocal(summerUtc), {2024, 7, 15, 13, 0, 0, 250});
  EXPECT_DOUBLE_EQ(LocalToUtc(UtcToLocal(winterUtc)), winterUtc);
  // The sum with 250 ms is compared within a tolerance, not exactly.
  EXPECT_NEAR(LocalToUtc(UtcToLocal(summerUtc)), summerUtc, 1e-9);

  // Unix seconds drop the 250 ms, so the local result shows 13:00:00.000.
  const int64_t unix = DateTimeToUnix(summerUtc);
  ExpectCivil(UnixToLocalDateTime(unix), {2024, 7, 15, 13, 0, 0, 0});
  EXPECT_EQ(LocalDateTimeToUnix(EncodeDateTime(2024, 7, 15, 13, 0, 0)), unix);
}

TEST(DateTimeTest, NowIsCloseToTheSystemClock) {
  // With UTC as the local zone, Now and NowUtc both have to fall between the two clock readings.
  ScopedTimeZone zone("UTC0");
  const TDateTime before = TimePointToDateTime(std::chrono::system_clock::now());
  const TDateTime local = Now();
  const TDateTime utc = NowUtc();
  const TDateTime after = TimePointToDateTime(std::chrono::system_clock::now());
  EXPECT_LE(before, utc);
  EXPECT_LE(utc, after);
  EXPECT_LE(before, local);
  EXPECT_LE(local, after);
}

}  // namespace
}  // namespace platform
