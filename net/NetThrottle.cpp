#include "net/NetThrottle.h"

#include <algorithm>
#include <chrono>
#include <mutex>
#include <thread>

#include "platform/MessageQueue.h"
#include "platform/TickClock.h"

namespace quarrion {

namespace {

std::mutex waitHookLock;  // guards waitHook
TThrottleWait waitHook;

void DefaultWait(int32_t delayMs, bool useSleep) {
  if (useSleep) {
    std::this_thread::sleep_for(std::chrono::milliseconds(delayMs));
    return;
  }
  // There is no lane for synchronous cross-thread calls to serve here without
  // re-entering the worker's own socket handlers, so the wait only stays
  // short enough to notice the program shutting down.
  constexpr int32_t kSliceMs = 50;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(delayMs);
  while (!platform::ApplicationTerminating()) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now())
            .count();
    if (left <= 0) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(std::min<long long>(left, kSliceMs)));
  }
}

void Wait(int32_t delayMs, bool useSleep) {
  TThrottleWait hook;
  {
    std::lock_guard<std::mutex> guard(waitHookLock);
    hook = waitHook;
  }
  if (hook) {
    hook(delayMs, useSleep);
  } else {
    DefaultWait(delayMs, useSleep);
  }
}

// Truncates toward zero like the delay arithmetic wants, without leaving the
// 32-bit range (a wild sample could ask for more).
int32_t TruncDelay(double ms) {
  if (!(ms < static_cast<double>(INT32_MAX))) return INT32_MAX;  // also catches NaN
  if (ms <= static_cast<double>(INT32_MIN)) return INT32_MIN;
  return static_cast<int32_t>(ms);
}

}  // namespace

void SetThrottleWait(TThrottleWait wait) {
  std::lock_guard<std::mutex> guard(waitHookLock);
  waitHook = std::move(wait);
}

void TSMThrottle::Init() {
  SampleCounter = 0;
  SampleStep = 1;
  SampleTick = 0;
  SampleBytes = 0;
  StepLimit = 0;
  LastDelay = 0;
  BytesSinceLastCall = 0;
  PreviousBytes = 0;
  LastSampleBytes = 5;
  LastSampleTicks = 1;
  Carry = 0;
}

int32_t TSMThrottle::Throttle(int64_t bytesSoFar, int64_t limit, bool useSleep) {
  int32_t result = -1;
  const uint32_t now = platform::GetTickCount();
  BytesSinceLastCall = bytesSoFar - PreviousBytes;

  if (SampleBytes != 0) {
    ++SampleCounter;
    if (SampleCounter >= SampleStep) {
      SampleCounter = 0;
      LastSampleBytes = bytesSoFar - SampleBytes;
      LastSampleTicks = platform::TicksSince(SampleTick, now);
      if (LastSampleTicks == 0) LastSampleTicks = 1;
      SampleBytes = bytesSoFar;
      SampleTick = now;
      // A limit of 0 would divide by zero, and no negative one means a rate.
      if (limit > 0) {
        try {
          result = ComputeAndWait(bytesSoFar, limit, useSleep);
        } catch (...) {
          // A failed wait only costs this one delay.
        }
      }
    }
  }

  PreviousBytes = bytesSoFar;
  if (SampleStep == 1) {
    SampleTick = now;
    SampleBytes = bytesSoFar;
  }
  return result;
}

int32_t TSMThrottle::ComputeAndWait(int64_t bytesSoFar, int64_t limit, bool useSleep) {
  int32_t delay;
  if (limit == StepLimit) {
    double rate = static_cast<double>(LastSampleBytes) / LastSampleTicks;  // bytes per ms
    // A counter that went backwards (a restarted total) measures nothing.
    if (rate <= 0) rate = 0.001;
    // A previous delay that was negative would scale to ever more negative ones
    // and the limit would never hold again.
    const int32_t lastDelay = LastDelay <= 0 ? 1 : LastDelay;
    const double allowed = static_cast<double>(limit) / 1000.0;
    const double t = lastDelay / (allowed / rate) + Carry;
    delay = TruncDelay(t);
    Carry = t - delay;
    if (delay > kThrottleMaxDelay) {
      delay = kThrottleCutDelay;
      Carry = 0;
    }
  } else {
    StepLimit = limit;
    delay = TruncDelay(static_cast<double>(LastSampleBytes) * 1000.0 / static_cast<double>(limit));
    if (delay < 0) {
      SampleStep = 1;
    } else if (delay < 3) {
      SampleStep = 50;
    } else if (delay <= 5) {
      SampleStep = 30;
    } else if (delay <= 10) {
      SampleStep = 10;
    } else {
      SampleStep = 1;
    }
    if (SampleStep > 1) {
      SampleCounter = 0;
      delay = TruncDelay(static_cast<double>(LastSampleBytes) * 1000.0 /
                         (static_cast<double>(limit) / SampleStep));
      SampleBytes = bytesSoFar - BytesSinceLastCall;
    }
    if (delay > kThrottleMaxDelay) delay = kThrottleCutDelay;
  }

  if (delay >= 0) Wait(delay, useSleep);
  LastDelay = delay;
  return delay;
}

}  // namespace quarrion
