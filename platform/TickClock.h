// The millisecond tick count the design's timing code expects: a wrapping
// 32-bit value from a monotonic clock. Time-dependent code takes an ITickClock
// so tests can step time by hand instead of sleeping.
#pragma once

#include <atomic>
#include <cstdint>

namespace platform {

class ITickClock {
 public:
  virtual ~ITickClock() = default;
  virtual uint32_t GetTickCount() const = 0;
};

// steady_clock milliseconds, truncated to 32 bits (wraps after ~49.7 days).
class TSystemTickClock final : public ITickClock {
 public:
  uint32_t GetTickCount() const override;
};

// A clock that only moves when told to.
class TManualTickClock final : public ITickClock {
 public:
  explicit TManualTickClock(uint32_t start = 0) : now_(start) {}
  uint32_t GetTickCount() const override { return now_.load(); }
  void Advance(uint32_t ms) { now_.fetch_add(ms); }
  void Set(uint32_t ms) { now_.store(ms); }

 private:
  std::atomic<uint32_t> now_;
};

// The process-wide clock; tests may swap it (nullptr restores the system clock).
ITickClock& TickClock();
void SetTickClock(ITickClock* clock);

// Convenience: TickClock().GetTickCount().
uint32_t GetTickCount();

// Milliseconds from `since` to `now`, correct across the 32-bit wrap.
inline uint32_t TicksSince(uint32_t since, uint32_t now) {
  return now - since;
}

}  // namespace platform
