/*
 * Keeps the process-wide tick clock behind an atomic pointer that starts at a built-in system
 * clock, and routes GetTickCount through whichever clock is current.
 */
#include "platform/TickClock.h"

#include <chrono>

namespace platform {

namespace {
TSystemTickClock systemClock;
std::atomic<ITickClock*> currentClock{&systemClock};
}  // namespace

uint32_t TSystemTickClock::GetTickCount() const {
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
      std::chrono::steady_clock::now().time_since_epoch());
  // Only the low 32 bits survive the cast, so the count wraps.
  return static_cast<uint32_t>(ms.count());
}

ITickClock& TickClock() { return *currentClock.load(); }

void SetTickClock(ITickClock* clock) { currentClock.store(clock ? clock : &systemClock); }

uint32_t GetTickCount() { return TickClock().GetTickCount(); }

}  // namespace platform
