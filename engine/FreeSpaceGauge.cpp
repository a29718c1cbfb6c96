/*
 * Finds the free bytes under a file's nearest folder that the system can answer for, and judges
 * whether a write leaves a reserve free, asking again only when the kept answer's folder, age or
 * counted bytes have moved on.
 */
#include "engine/FreeSpaceGauge.h"

#include <utility>

#include "engine/MirrorLayout.h"
#include "foundation/JX_utilities.h"

namespace quarrion {

int64_t FreeSpaceFor(const std::string& file) {
  std::string path(FolderOf(file));
  while (!path.empty()) {
    const int64_t free = DiskFreeOf(path);
    if (free >= 0) return free;
    if (path == "/") break;
    while (path.size() > 1 && path.back() == '/') path.pop_back();
    const auto slash = path.rfind('/');
    if (slash == std::string::npos) break;
    // A parent at the root keeps its slash: "/a" becomes "/", which is asked once before the loop
    // stops.
    path.erase(slash == 0 ? 1 : slash);
  }
  return -1;
}

TFreeSpaceGauge::TFreeSpaceGauge() : TFreeSpaceGauge(FreeSpaceFor, TClock::now) {}

TFreeSpaceGauge::TFreeSpaceGauge(TProbe probe, std::function<TClock::time_point()> clock)
    : probe_(std::move(probe)), clock_(std::move(clock)) {}

bool TFreeSpaceGauge::Fits(const std::string& file, int64_t counted, int64_t bytes, int64_t reserve) {
  const auto fits = [&] { return free_ < 0 || free_ - (counted + bytes) >= reserve; };
  const std::string_view folder = FolderOf(file);
  const TClock::time_point now = clock_();
  // A kept answer only ever accepts; any refusal falls through to a fresh probe.
  if (known_ && folder == folder_ && now - askedAt_ < kMaxAge && counted - countedAtAsk_ < kMaxCounted &&
      fits())
    return true;
  free_ = probe_(file);
  known_ = true;
  folder_.assign(folder);
  countedAtAsk_ = counted;
  askedAt_ = now;
  return fits();
}

}  // namespace quarrion
