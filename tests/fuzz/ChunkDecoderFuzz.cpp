// Arbitrary bytes as a chunked body, decoded whole and again in pieces whose
// size comes from the input. Beyond not crashing or reading outside the input:
// every data span lies inside the input, no call uses more than it was given,
// and the pieces give the same body, end and error as the whole.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "net/ChunkDecoder.h"

namespace {

struct TOutcome {
  std::string body;
  size_t used = 0;
  bool finished = false;
  quarrion::TChunkDecoder::TError error = quarrion::TChunkDecoder::TError::None;
};

TOutcome Run(const char* input, size_t size, size_t piece) {
  quarrion::TChunkDecoder decoder;
  TOutcome out;
  size_t from = 0;
  while (from < size) {
    const int len = static_cast<int>(std::min(piece, size - from));
    const char* p = input + from;
    int used = 0;
    while (used < len && !decoder.Finished()) {
      const auto r = decoder.Decode(p + used, len - used);
      if (r.Used < 0 || r.Used > len - used) abort();
      if (r.DataLen > 0 && (r.Data < p + used || r.Data + r.DataLen > p + used + r.Used)) abort();
      if (r.DataLen > 0) out.body.append(r.Data, static_cast<size_t>(r.DataLen));
      used += r.Used;
      if (r.Error != quarrion::TChunkDecoder::TError::None) {
        out.used = from + static_cast<size_t>(used);
        out.error = r.Error;
        return out;
      }
      if (r.Used == 0) abort();  // a call on input that is neither bad nor finished takes something
    }
    from += static_cast<size_t>(used);
    if (used < len) break;
  }
  out.used = from;
  out.finished = decoder.Finished();
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const size_t piece = 1 + data[0] % 17;
  const char* input = reinterpret_cast<const char*>(data + 1);
  --size;
  const TOutcome whole = Run(input, size, size == 0 ? 1 : size);
  const TOutcome pieces = Run(input, size, piece);
  if (whole.body != pieces.body || whole.used != pieces.used || whole.finished != pieces.finished ||
      whole.error != pieces.error)
    abort();
  return 0;
}
