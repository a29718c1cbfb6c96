// TSMThrottle keeps a download under a rate limit: the worker calls Throttle
// after each received block with its running byte total, and the object
// measures the rate over samples of calls and waits just long enough. Time
// comes from the platform tick clock and waits go through a replaceable hook,
// so a test can step time instead of sleeping.
#pragma once

#include <cstdint>
#include <functional>

namespace quarrion {

class TSMThrottle {
 public:
  TSMThrottle() { Init(); }

  // Starts the measurement afresh.
  void Init();

  // bytesSoFar: running total received. limit: bytes per second; -1 measures
  // without waiting, and 0 or another negative value computes no wait at all.
  // useSleep: a plain sleep (true), or a wait that gives up early when the
  // program shuts down (false).
  // Returns the delay waited in ms, or -1 when none was computed.
  int32_t Throttle(int64_t bytesSoFar, int64_t limit, bool useSleep);

  int32_t SampleCounter = 0;  // calls since the last sample
  int32_t SampleStep = 1;     // calls per sample
  uint32_t SampleTick = 0;    // tick count at the start of the current sample
  int64_t SampleBytes = 0;    // byte total at the start of the current sample
  int64_t StepLimit = 0;      // the limit SampleStep was chosen for
  int32_t LastDelay = 0;      // ms
  int64_t BytesSinceLastCall = 0;
  int64_t PreviousBytes = 0;     // byte total of the previous call
  int64_t LastSampleBytes = 5;   // bytes received during the last sample
  uint32_t LastSampleTicks = 1;  // length of the last sample in ms, never 0
  double Carry = 0;              // fractional ms carried to the next delay

 private:
  int32_t ComputeAndWait(int64_t bytesSoFar, int64_t limit, bool useSleep);
};

// Longest delay one call will wait; a longer computed delay is cut to kThrottleCutDelay.
inline constexpr int32_t kThrottleMaxDelay = 10000;
inline constexpr int32_t kThrottleCutDelay = 5000;

// How a throttle waits `delayMs` (>= 0). The default sleeps (useSleep) or waits
// in short slices that give up once the application is terminating. Setting an
// empty function restores the default. Process-wide; set it before workers run.
using TThrottleWait = std::function<void(int32_t delayMs, bool useSleep)>;
void SetThrottleWait(TThrottleWait wait);

}  // namespace quarrion
