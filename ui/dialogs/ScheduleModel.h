// The schedule editor's state: the pickers and day boxes over one project
// schedule block, the texts saying what it does and when it runs next, and
// the next-run computation on a clock the caller gives (tests fix it).
#pragma once

#include <array>
#include <functional>
#include <string>

#include "foundation/JX_types.h"

namespace quarrion {

using TClock = std::function<TDateTime()>;

// The time of day of `time` rounded up to the next whole minute; a whole
// minute stays; 24:00 becomes 0:00.
TDateTime RoundUpToMinute(TDateTime time);

// ISO weekday of a date-time: 1 Monday .. 7 Sunday.
int IsoWeekday(TDateTime value);

// A date-time in a picker format: d/dd, M/MM, yy/yyyy, H/HH (24 hours),
// h/hh (12 hours), mm, ss, and "AMPM" or "tt" for the marker.
std::string FormatPickerText(TDateTime value, const std::string& format);

inline constexpr std::array<const char*, 7> kScheduleDayNames = {"Mon", "Tue", "Wed", "Thu",
                                                                 "Fri", "Sat", "Sun"};
inline constexpr const char* kScheduleNoDay = "At least one day must be selected for weekly schedule.";

class TScheduleEditor {
 public:
  // A fresh editor: once, today at the next whole minute (tomorrow's first
  // minute late on a day's last one), daily and weekly at 12:00, no day.
  explicit TScheduleEditor(TClock clock);

  // Copies the block in and shows it.
  void SetSchedule(const TProjectSchedule& schedule);
  const TProjectSchedule& Schedule() const { return schedule_; }

  // The kind buttons (1 once, 2 daily, 3 weekly), the day boxes (1..7) and
  // the pickers; each recomputes the next run.
  void ChooseKind(int kind);
  void SetDay(int isoDay, bool checked);
  void SetOnceDate(TDateTime date);
  void SetOnceTime(TDateTime time);
  void SetDailyTime(TDateTime time);
  void SetWeeklyTime(TDateTime time);

  // The kind button checked and the panel enabled: 1, 2 or 3.
  int ActiveKind() const { return schedule_.Kind == 0 ? 1 : schedule_.Kind; }
  bool Day(int isoDay) const { return days_[static_cast<std::size_t>(isoDay - 1)]; }
  TDateTime OnceDate() const { return onceDate_; }
  TDateTime OnceTime() const { return onceTime_; }
  TDateTime DailyTime() const { return dailyTime_; }
  TDateTime WeeklyTime() const { return weeklyTime_; }
  const std::string& RunText() const { return runText_; }
  const std::string& NextText() const { return nextText_; }

  // OK: false (the dialog stays open) for a weekly schedule without a day.
  bool Accept();

  void UpdateNextRun();

 private:
  void ShowSchedule();
  std::string DateText(TDateTime value) const;
  std::string TimeText(TDateTime value) const;

  TClock clock_;
  TProjectSchedule schedule_;
  std::array<bool, 7> days_{};
  TDateTime onceDate_ = 0;
  TDateTime onceTime_ = 0;
  TDateTime dailyTime_ = 0.5;
  TDateTime weeklyTime_ = 0.5;
  std::string dateFormat_;
  std::string timeFormat_;
  std::string runText_;
  std::string nextText_;
};

}  // namespace quarrion
