// The program options a test's run against a loopback server wants: no pause
// between items, a short time-out, no retries and no free-space limit, so a
// run ends as soon as the server has answered.
#pragma once

#include <cstdint>

#include "foundation/JX_types.h"

namespace testsupport {

inline void SetLoopbackRunOptions(quarrion::TJXoptions& options, int32_t connections) {
  options.DownloadDelay = 0;
  options.NumConnection = connections;
  options.TimeOut = 10;
  options.RetryFail = 0;
  options.SpaceLimit = 0;
}

}  // namespace testsupport
