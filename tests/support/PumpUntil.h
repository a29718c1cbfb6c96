// Pumping the calling thread's message queue from a test: until a condition holds
// (with a deadline), or for a short quiet spell to show that nothing more arrives.
#pragma once

#include <algorithm>
#include <chrono>
#include <functional>

#include "platform/MessageQueue.h"

namespace testsupport {

// Handles messages until `done()` holds; false when the deadline passed first. The
// condition is looked at after every message and at least every 10 ms, so it may
// also be one that another thread changes without posting anything.
inline bool PumpUntil(const std::function<bool()>& done, int timeoutMs = 5000) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  while (!done()) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now())
            .count();
    if (left <= 0) return false;
    platform::WaitAndProcessOne(static_cast<int>(std::min<long long>(left, 10)));
  }
  return true;
}

// Handles whatever arrives within `quietMs`: for checking that nothing more comes.
inline void PumpFor(int quietMs) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(quietMs);
  for (;;) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now())
            .count();
    if (left <= 0) return;
    platform::WaitAndProcessOne(static_cast<int>(left));
  }
}

}  // namespace testsupport
