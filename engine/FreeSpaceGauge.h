// The free-space limit's view of the disk. Asking the system for every item
// costs a call per file; the gauge keeps the last answer for the folder files
// are going to and asks again only when that answer may have gone stale, so a
// crawl of thousands of small files asks a few times a second at most.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>

namespace quarrion {

class TFreeSpaceGauge {
 public:
  using TClock = std::chrono::steady_clock;
  // Free bytes where `file` will be written, or -1 when nobody can tell.
  using TProbe = std::function<int64_t(const std::string& file)>;

  // The last answer is used again for a file in the same folder while less
  // than kMaxAge has passed and the run has counted less than kMaxCounted
  // bytes since; what the run counts is taken off the answer anyway, so only
  // other writers to the disk go unseen in between.
  static constexpr std::chrono::milliseconds kMaxAge{1000};
  static constexpr int64_t kMaxCounted = 8 * 1048576;

  TFreeSpaceGauge();
  TFreeSpaceGauge(TProbe probe, std::function<TClock::time_point()> clock);

  // Whether `bytes` more, on top of the `counted` bytes this run has already
  // counted, leave at least `reserve` bytes free where `file` goes. A refusal
  // always rests on a fresh answer; an unknown free space refuses nothing.
  bool Fits(const std::string& file, int64_t counted, int64_t bytes, int64_t reserve);
  // A new run starts from a fresh answer.
  void Forget() { known_ = false; }

 private:
  TProbe probe_;
  std::function<TClock::time_point()> clock_;
  bool known_ = false;
  std::string folder_;
  int64_t free_ = -1;
  int64_t countedAtAsk_ = 0;
  TClock::time_point askedAt_{};
};

// Free bytes where `file` will be written: the nearest folder that exists.
int64_t FreeSpaceFor(const std::string& file);

}  // namespace quarrion
