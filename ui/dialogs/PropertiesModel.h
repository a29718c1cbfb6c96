// What the small dialogs show and count: the texts of an item's and of the
// project's properties, size texts, and the countdown before an after-run
// action. No widgets here.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "foundation/JX_types.h"

namespace quarrion {

// "0 bytes", "512 bytes", "1.50 KB (1,536 bytes)": the largest unit up to GB
// that keeps the value to three digits, with the exact count beside it.
std::string FormatSizeText(uint32_t bytes);

// The boxes of the properties dialogs as (label, text) pairs, in order.
using TPropertyRows = std::vector<std::pair<std::string, std::string>>;
TPropertyRows ItemPropertyRows(const TDownload& item);
TPropertyRows ProjectPropertyRows(const TJXprojectOption& project);

// The status text of an item: the first of its filter, done, interrupted,
// error and queued states that applies.
std::string ItemStatusText(const TDownload& item);

// The countdown before closing the program (mode 0), hanging up (1) or
// shutting the computer down (2).
class TCountdown {
 public:
  explicit TCountdown(int32_t mode = 0, int32_t seconds = 10) : mode_(mode), seconds_(seconds) {}
  int32_t Mode() const { return mode_; }
  int32_t Seconds() const { return seconds_; }
  // The message with the seconds left; "" for an unknown mode.
  std::string Text() const;
  // One second passed: true when the count reached 0 (the action is due).
  bool Tick();

 private:
  int32_t mode_;
  int32_t seconds_;
};

}  // namespace quarrion
