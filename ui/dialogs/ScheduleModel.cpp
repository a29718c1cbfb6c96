/*
 * Holds date-time helpers that treat a TDateTime as whole days plus a fraction for the time of
 * day, and the schedule editor that keeps one TProjectSchedule in step with its pickers and day
 * boxes. Each setter stores only the date or the time part of what it is given, then calls
 * UpdateNextRun. UpdateNextRun rebuilds both texts and writes NextRun back into the block, and for
 * a once schedule it also sets Kind to 1. ShowSchedule goes the other way, copying a block's
 * NextRun and days into the pickers. The clock is read on every recompute, so the next run depends
 * on the moment of the call.
 */
#include "ui/dialogs/ScheduleModel.h"

#include <cmath>
#include <cstdio>

#include "foundation/JX_utilities.h"
#include "platform/DateTime.h"

namespace quarrion {
namespace {

constexpr double kMinute = 1.0 / (24 * 60);

// Whole milliseconds of the time of day.
int64_t TimeMs(TDateTime value) {
  int hour = 0, minute = 0, second = 0, msec = 0;
  platform::DecodeTime(value, hour, minute, second, msec);
  // For 13:05:09.250 this gives ((13*60+5)*60+9)*1000+250 = 47,109,250.
  return ((int64_t{hour} * 60 + minute) * 60 + second) * 1000 + msec;
}

TDateTime DatePart(TDateTime value) {
  int year = 0, month = 0, day = 0;
  platform::DecodeDate(value, year, month, day);
  return platform::EncodeDate(year, month, day);
}

TDateTime TimePart(TDateTime value) {
  // Going through whole milliseconds drops the date, so the result lies in [0, 1): 0.5 is 12:00.
  return static_cast<double>(TimeMs(value)) / platform::kMSecsPerDay;
}

// The date of `date` with the time of day of `time`; dates here are after 1899.
TDateTime At(TDateTime date, TDateTime time) {
  return DatePart(date) + TimePart(time);
}

std::string Number(int value, int digits) {
  char buffer[16];
  // Pads with zeros to `digits` but never truncates, so a year of 2024 with 4 digits prints in
  // full.
  std::snprintf(buffer, sizeof buffer, "%0*d", digits, value);
  return buffer;
}

}  // namespace

TDateTime RoundUpToMinute(TDateTime time) {
  int64_t ms = TimeMs(time);
  // 13:05:09 rounds up to 13:06:00. 23:59:30 rounds up to 86,400,000 ms, which the modulo turns
  // into 0.
  if (ms % 60000 != 0) ms += 60000 - ms % 60000;
  ms %= platform::kMSecsPerDay;
  return static_cast<double>(ms) / platform::kMSecsPerDay;
}

int IsoWeekday(TDateTime value) {
  // Day 0, 1899-12-30, was a Saturday.
  const auto day = static_cast<int64_t>(std::floor(platform::DateTimeToLinearDays(DatePart(value))));
  // Day 0 gives (0+5)%7+1 = 6, Saturday. The second modulo keeps days before day 0 in range: day
  // -1 gives 4+1 = 5, Friday.
  return static_cast<int>(((day + 5) % 7 + 7) % 7) + 1;
}

std::string FormatPickerText(TDateTime value, const std::string& format) {
  int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0, msec = 0;
  platform::DecodeDate(value, year, month, day);
  platform::DecodeTime(value, hour, minute, second, msec);
  std::string out;
  std::size_t i = 0;
  // Counts how many copies of `c` follow in a row from position i.
  const auto run = [&](char c) {
    std::size_t n = 0;
    while (i + n < format.size() && format[i + n] == c) ++n;
    return n;
  };
  while (i < format.size()) {
    const char c = format[i];
    // The marker is checked before the letters, so the "M" inside "AMPM" is never read as a month.
    if (format.compare(i, 4, "AMPM") == 0 || format.compare(i, 2, "tt") == 0) {
      out += hour < 12 ? "AM" : "PM";
      i += format.compare(i, 2, "tt") == 0 ? 2 : 4;
      continue;
    }
    const std::size_t n =
        (c == 'd' || c == 'M' || c == 'y' || c == 'H' || c == 'h' || c == 'm' || c == 's') ? run(c) : 0;
    // A character outside the letter set is copied as it stands. For m and s, any run length gives
    // two digits, and y with fewer than four gives two. "hh:mm tt" at 13:05 gives "01:05 PM".
    switch (n == 0 ? '\0' : c) {
      case 'd':
        out += Number(day, n >= 2 ? 2 : 1);
        break;
      case 'M':
        out += Number(month, n >= 2 ? 2 : 1);
        break;
      case 'y':
        out += n >= 4 ? Number(year, 4) : Number(year % 100, 2);
        break;
      case 'H':
        out += Number(hour, n >= 2 ? 2 : 1);
        break;
      case 'h':
        out += Number(hour % 12 == 0 ? 12 : hour % 12, n >= 2 ? 2 : 1);
        break;
      case 'm':
        out += Number(minute, 2);
        break;
      case 's':
        out += Number(second, 2);
        break;
      default:
        out += c;
        i += 1;
        continue;
    }
    i += n;
  }
  return out;
}

TScheduleEditor::TScheduleEditor(TClock clock)
    : clock_(std::move(clock)), dateFormat_(ShortDateFormatSingle()), timeFormat_("H:mm") {
  // Kind stays 0 only until UpdateNextRun below, whose default branch turns it into a once
  // schedule (Kind 1).
  schedule_.Kind = 0;
  schedule_.NextRun = -1;
  schedule_.SpareDate = -1;
  const TDateTime now = clock_();
  // The first whole minute to come, as a date-time: late on a day's last
  // minute that is tomorrow, not 0:00 of today.
  const int64_t ms = TimeMs(now);
  // At 23:59:30, ms - ms%60000 + 60000 makes a full day, so start is 0:00 of the next day. Adding
  // 1e-9 means a sum that rounds just below that day still decodes to it.
  const TDateTime start =
      ms % 60000 == 0 ? now
                      : DatePart(now) + static_cast<double>(ms - ms % 60000 + 60000) / platform::kMSecsPerDay;
  onceDate_ = DatePart(start + 1e-9);
  // In that same late case this gives 0:00, matching tomorrow's date in onceDate_.
  onceTime_ = RoundUpToMinute(now);
  ShowSchedule();
  UpdateNextRun();
}

void TScheduleEditor::SetSchedule(const TProjectSchedule& schedule) {
  schedule_ = schedule;
  ShowSchedule();
  UpdateNextRun();
}

void TScheduleEditor::ShowSchedule() {
  // A NextRun of 0 or below (the fresh editor uses -1) stores no moment, so the pickers keep their
  // own values. The weekly days are copied either way.
  const bool set = schedule_.NextRun > 0;
  switch (schedule_.Kind) {
    case 1:
      if (set) {
        onceDate_ = DatePart(schedule_.NextRun);
        onceTime_ = TimePart(schedule_.NextRun);
      }
      break;
    case 2:
      if (set) dailyTime_ = TimePart(schedule_.NextRun);
      break;
    case 3:
      if (set) weeklyTime_ = TimePart(schedule_.NextRun);
      days_ = schedule_.Days;
      break;
    default:
      break;
  }
}

std::string TScheduleEditor::DateText(TDateTime value) const {
  return FormatPickerText(value, dateFormat_);
}
std::string TScheduleEditor::TimeText(TDateTime value) const {
  return FormatPickerText(value, timeFormat_);
}

void TScheduleEditor::UpdateNextRun() {
  const TDateTime now = clock_();
  const TDateTime today = DatePart(now);
  const auto next = [this](TDateTime date, TDateTime time) {
    nextText_ = "Next Run: " + DateText(date) + " " + TimeText(time);
  };
  switch (schedule_.Kind) {
    case 2: {
      runText_ = "Run every day at " + TimeText(dailyTime_);
      // A run equal to now counts as past: with now at exactly 12:00 and a daily time of 12:00,
      // the run moves to tomorrow.
      TDateTime run = At(today, dailyTime_);
      if (!(run > now)) run = At(today + 1, dailyTime_);
      next(run, dailyTime_);
      schedule_.NextRun = run;
      break;
    }
    case 3: {
      std::string list;
      for (std::size_t d = 0; d < days_.size(); ++d) {
        if (!days_[d]) continue;
        if (!list.empty()) list += ", ";
        list += kScheduleDayNames[d];
      }
      runText_ = "Run every " + list + " of every week at " + TimeText(weeklyTime_);
      // With no day ticked, NextRun is left as it was and only the texts change.
      if (list.empty()) {
        nextText_ = "Next Run: ?";
        break;
      }
      // Eight candidates, today and the seven days after it, always hold a
      // ticked day still to come: the next run is never in the past.
      TDateTime run = At(today, weeklyTime_);
      // The weekday of each candidate indexes days_ (Monday is 0). The loop stops at the first
      // candidate that is both later than now and on a ticked day.
      for (int i = 0; i < 8 && !(run > now && days_[static_cast<std::size_t>(IsoWeekday(run) - 1)]); ++i) {
        run = At(DatePart(run) + 1, weeklyTime_);
      }
      next(run, weeklyTime_);
      schedule_.NextRun = run;
      break;
    }
    default:
      // This branch covers Kind 0, 1 and any other value. The once moment is not compared with
      // now, so it can lie in the past.
      runText_ = "Run once at " + DateText(onceDate_) + " " + TimeText(onceTime_);
      next(onceDate_, onceTime_);
      schedule_.NextRun = At(onceDate_, onceTime_);
      schedule_.Kind = 1;
      break;
  }
}

void TScheduleEditor::ChooseKind(int kind) {
  // A kind outside 1..3 leaves the current kind but still recomputes.
  if (kind >= 1 && kind <= 3) schedule_.Kind = kind;
  UpdateNextRun();
}

void TScheduleEditor::SetDay(int isoDay, bool checked) {
  // A day outside 1..7 is ignored, and the texts are still rebuilt.
  if (isoDay >= 1 && isoDay <= 7) days_[static_cast<std::size_t>(isoDay - 1)] = checked;
  UpdateNextRun();
}

void TScheduleEditor::SetOnceDate(TDateTime date) {
  // Only the date is kept; the time comes from onceTime_.
  onceDate_ = DatePart(date);
  UpdateNextRun();
}
void TScheduleEditor::SetOnceTime(TDateTime time) {
  onceTime_ = TimePart(time);
  UpdateNextRun();
}
void TScheduleEditor::SetDailyTime(TDateTime time) {
  dailyTime_ = TimePart(time);
  UpdateNextRun();
}
void TScheduleEditor::SetWeeklyTime(TDateTime time) {
  weeklyTime_ = TimePart(time);
  UpdateNextRun();
}

bool TScheduleEditor::Accept() {
  // The day boxes reach the block only for a weekly schedule, and they are copied even when the
  // answer is false.
  if (schedule_.Kind == 3) {
    schedule_.Days = days_;
    for (bool day : days_) {
      if (day) return true;
    }
    return false;
  }
  return true;
}

}  // namespace quarrion
