// A page held in memory that hands out at most a few bytes per read, so the
// parser's block boundaries fall anywhere in it.
#pragma once

#include <algorithm>
#include <cstdint>
#include <string_view>

#include "foundation/uClientUnit.h"

namespace testsupport {

class TChunkedStream : public quarrion::TMemoryStream {
 public:
  TChunkedStream(std::string_view bytes, int64_t chunk) : TMemoryStream(bytes), chunk_(chunk) {}
  int64_t Read(void* buffer, int64_t count) override {
    return TMemoryStream::Read(buffer, std::min(count, chunk_));
  }

 private:
  int64_t chunk_;
};

}  // namespace testsupport
