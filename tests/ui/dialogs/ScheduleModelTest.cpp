/*
 * Tests the schedule editor model. It checks rounding a time up to the next whole minute, ISO
 * weekday numbers, what a fresh editor proposes, how SetSchedule recomputes the next run for daily
 * and weekly schedules, and the editor's texts and Accept check. Each editor reads "now" from a
 * fixed clock built by At, so results never depend on the real time. Tests that compare formatted
 * dates first reset the locale formats to their defaults.
 */
#include <gtest/gtest.h>

#include "platform/DateTime.h"
#include "platform/Locale.h"
#include "ui/dialogs/ScheduleModel.h"

namespace quarrion {
namespace {

using platform::EncodeDateTime;
using platform::EncodeTime;

// 2026-05-05 is a Tuesday.
constexpr int kTuesday = 2;

// Every call of the returned clock gives the same captured instant.
TClock At(TDateTime now) {
  return [now] { return now; };
}

void ExpectTime(TDateTime actual, TDateTime expected) {
  // The tolerance absorbs floating-point rounding in encoded times; anything a minute apart still
  // fails.
  EXPECT_NEAR(actual, expected, 1e-7);
}

TEST(ScheduleModel, RoundUpToMinute) {
  // The expected values are times of day with no date, so 23:59:30 wraps to 0:00. An exact minute
  // stays, but a single extra millisecond rounds up: 10:15:00.001 becomes 10:16.
  struct Case {
    int h, m, s, ms;
    int wantH, wantM;
  } cases[] = {
      {10, 59, 30, 0, 11, 0}, {23, 59, 30, 0, 0, 0}, {10, 15, 0, 0, 10, 15},
      {10, 15, 0, 1, 10, 16}, {0, 0, 0, 0, 0, 0},
  };
  for (const Case& c : cases) {
    ExpectTime(RoundUpToMinute(EncodeDateTime(2026, 5, 5, c.h, c.m, c.s, c.ms)),
               EncodeTime(c.wantH, c.wantM, 0));
  }
  EXPECT_EQ(IsoWeekday(EncodeDateTime(2026, 5, 5, 12, 0, 0)), kTuesday);
  // 2026-05-10 is the Sunday after the Tuesday above, so ISO numbering gives 7 rather than 0.
  EXPECT_EQ(IsoWeekday(EncodeDateTime(2026, 5, 10, 23, 59, 0)), 7);
}

TEST(ScheduleModel, AFreshEditorRunsOnceAtTheNextWholeMinute) {
  TScheduleEditor editor(At(EncodeDateTime(2026, 5, 5, 10, 59, 30)));
  // Kind 1 is a one-off run. It is proposed at the next whole minute, with SpareDate set to -1.
  EXPECT_EQ(editor.ActiveKind(), 1);
  EXPECT_EQ(editor.Schedule().Kind, 1);
  ExpectTime(editor.Schedule().NextRun, EncodeDateTime(2026, 5, 5, 11, 0, 0));
  EXPECT_EQ(editor.Schedule().SpareDate, -1);
  EXPECT_TRUE(editor.Accept());
  // A fresh editor's daily time defaults to 12:00, which is independent of the once time.
  ExpectTime(editor.DailyTime(), EncodeTime(12, 0, 0));

  // Late on a day's last minute the next whole minute is tomorrow's first,
  // not the past midnight of today.
  TScheduleEditor late(At(EncodeDateTime(2026, 5, 5, 23, 59, 30)));
  ExpectTime(late.Schedule().NextRun, EncodeDateTime(2026, 5, 6, 0, 0, 0));
}

TEST(ScheduleModel, NextRunTable) {
  // Default formats make the dates come out as month/day/year with an unpadded hour.
  platform::SetLocaleFormats(platform::TLocaleFormats{});
  struct Case {
    const char* what;
    TDateTime now;
    int kind;
    // Index 0 is Monday, so {true, false, true} means Monday and Wednesday.
    std::array<bool, 7> days;
    TDateTime time;
    // Only the weekly case with no day ticked uses 0. There the editor keeps the stale NextRun and
    // its text shows "?".
    TDateTime next;  // 0: unchanged
    const char* nextText;
  } cases[] = {
      {"daily, time passed",
       EncodeDateTime(2026, 5, 5, 15, 0, 0),
       2,
       {},
       EncodeTime(9, 30, 0),
       EncodeDateTime(2026, 5, 6, 9, 30, 0),
       "Next Run: 05/06/2026 9:30"},
      {"daily, time ahead",
       EncodeDateTime(2026, 5, 5, 8, 0, 0),
       2,
       {},
       EncodeTime(9, 30, 0),
       EncodeDateTime(2026, 5, 5, 9, 30, 0),
       "Next Run: 05/05/2026 9:30"},
      {"daily, exactly now",
       EncodeDateTime(2026, 5, 5, 9, 30, 0),
       2,
       {},
       EncodeTime(9, 30, 0),
       EncodeDateTime(2026, 5, 6, 9, 30, 0),
       nullptr},
      {"weekly, today only, ahead",
       EncodeDateTime(2026, 5, 5, 8, 0, 0),
       3,
       {false, true},
       EncodeTime(9, 0, 0),
       EncodeDateTime(2026, 5, 5, 9, 0, 0),
       nullptr},
      {"weekly, today only, passed",
       EncodeDateTime(2026, 5, 5, 10, 0, 0),
       3,
       {false, true},
       EncodeTime(9, 0, 0),
       EncodeDateTime(2026, 5, 12, 9, 0, 0),
       "Next Run: 05/12/2026 9:00"},
      {"weekly, Mon and Wed on a Tuesday",
       EncodeDateTime(2026, 5, 5, 10, 0, 0),
       3,
       {true, false, true},
       EncodeTime(9, 0, 0),
       EncodeDateTime(2026, 5, 6, 9, 0, 0),
       nullptr},
      {"weekly, Sunday from Monday",
       EncodeDateTime(2026, 5, 4, 23, 0, 0),
       3,
       {false, false, false, false, false, false, true},
       EncodeTime(23, 59, 0),
       EncodeDateTime(2026, 5, 10, 23, 59, 0),
       nullptr},
      {"weekly, no day", EncodeDateTime(2026, 5, 5, 10, 0, 0), 3, {}, EncodeTime(9, 0, 0), 0, "Next Run: ?"},
      // Wall-clock times: a daylight-saving change does not move the hour.
      {"daily across a clock change",
       EncodeDateTime(2026, 3, 28, 23, 0, 0),
       2,
       {},
       EncodeTime(2, 30, 0),
       EncodeDateTime(2026, 3, 29, 2, 30, 0),
       nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TProjectSchedule block;
    block.Kind = c.kind;
    block.Days = c.days;
    // A next run left in a week long past must not be taken over.
    block.NextRun = EncodeDateTime(2025, 1, 1, 0, 0, 0) + c.time;
    TScheduleEditor editor(At(c.now));
    editor.SetSchedule(block);
    EXPECT_EQ(editor.ActiveKind(), c.kind);
    if (c.next != 0) {
      ExpectTime(editor.Schedule().NextRun, c.next);
      // A next run is always strictly after now, so "exactly now" moves on to tomorrow.
      EXPECT_GT(editor.Schedule().NextRun, c.now);
    } else {
      ExpectTime(editor.Schedule().NextRun, block.NextRun);
    }
    if (c.nextText != nullptr) {
      EXPECT_EQ(editor.NextText(), c.nextText);
    }
  }
}

TEST(ScheduleModel, TextsAndTheWeeklyDayCheck) {
  platform::SetLocaleFormats(platform::TLocaleFormats{});
  TScheduleEditor editor(At(EncodeDateTime(2026, 5, 5, 10, 0, 0)));
  editor.SetWeeklyTime(EncodeTime(9, 5, 0));
  editor.ChooseKind(3);
  // With no day ticked, the list between "every" and "of" is empty, which leaves the double space.
  EXPECT_EQ(editor.RunText(), "Run every  of every week at 9:05");
  EXPECT_EQ(editor.NextText(), "Next Run: ?");
  EXPECT_FALSE(editor.Accept());  // the dialog stays open
  // SetDay numbers days from 1, so days 1 and 3 land in Days[0] and Days[2].
  editor.SetDay(1, true);
  editor.SetDay(3, true);
  EXPECT_EQ(editor.RunText(), "Run every Mon, Wed of every week at 9:05");
  EXPECT_TRUE(editor.Accept());
  EXPECT_TRUE(editor.Schedule().Days[0]);
  EXPECT_TRUE(editor.Schedule().Days[2]);
  EXPECT_EQ(editor.Schedule().Kind, 3);

  editor.ChooseKind(2);
  // Daily shows its own 12:00 default, not the 9:05 set for weekly.
  EXPECT_EQ(editor.RunText(), "Run every day at 12:00");
  editor.ChooseKind(1);
  editor.SetOnceDate(EncodeDateTime(2026, 6, 1, 0, 0, 0));
  editor.SetOnceTime(EncodeTime(7, 45, 0));
  EXPECT_EQ(editor.RunText(), "Run once at 06/01/2026 7:45");
  // The once date and once time combine into NextRun.
  ExpectTime(editor.Schedule().NextRun, EncodeDateTime(2026, 6, 1, 7, 45, 0));

  // Days are taken from the boxes only for a weekly schedule.
  TProjectSchedule block;
  block.Kind = 2;
  block.Days = {true, true, true, true, true, true, true};
  // The spare fields must pass through SetSchedule and Accept untouched.
  block.Spare1 = 42;
  block.Spare2 = 7;
  block.SpareDate = 1234.5;
  TScheduleEditor daily(At(EncodeDateTime(2026, 5, 5, 10, 0, 0)));
  daily.SetSchedule(block);
  // Unticking a box under a daily schedule does not reach Days.
  daily.SetDay(1, false);
  EXPECT_TRUE(daily.Accept());
  EXPECT_EQ(daily.Schedule().Days, block.Days);
  EXPECT_EQ(daily.Schedule().Spare1, 42);
  EXPECT_EQ(daily.Schedule().Spare2, 7);
  EXPECT_EQ(daily.Schedule().SpareDate, 1234.5);
}

}  // namespace
}  // namespace quarrion
