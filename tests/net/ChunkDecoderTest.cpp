#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "net/ChunkDecoder.h"

namespace quarrion {
namespace {

using TError = TChunkDecoder::TError;

struct TDecoded {
  std::string body;
  int used = 0;  // bytes of the input the decoder took
  bool finished = false;
  TError error = TError::None;
};

// Feeds `input` in the pieces `cuts` mark (offsets where a new piece starts),
// each piece as the session feeds a buffer: again and again until it is used,
// the body finishes or the decoder reports an error.
TDecoded Decode(const std::string& input, const std::vector<size_t>& cuts) {
  TChunkDecoder decoder;
  TDecoded out;
  size_t from = 0;
  std::vector<size_t> ends = cuts;
  ends.push_back(input.size());
  for (size_t end : ends) {
    const char* piece = input.data() + from;
    const int len = static_cast<int>(end - from);
    int used = 0;
    while (used < len && !decoder.Finished()) {
      const TChunkDecoder::TResult r = decoder.Decode(piece + used, len - used);
      used += r.Used;
      out.body.append(r.Data == nullptr ? "" : std::string(r.Data, static_cast<size_t>(r.DataLen)));
      if (r.Error != TError::None) {
        out.used += used;
        out.error = r.Error;
        return out;
      }
      if (r.Used == 0) break;
    }
    out.used += used;
    from = end;
    if (used < len) break;  // the body ended inside this piece
  }
  out.finished = decoder.Finished();
  return out;
}

struct TCase {
  const char* what;
  std::string input;
  std::string body;
  int used;
  bool finished;
  TError error;
};

const std::vector<TCase>& Cases() {
  static const std::vector<TCase> cases = {
      {"two chunks", "5\r\nhello\r\n6\r\n world\r\n0\r\n\r\n", "hello world", 26, true, TError::None},
      {"extensions and a blank before the line end", "5;name=\"a;b\"\r\nhello\r\n3 \r\n!!!\r\n0;last\r\n\r\n",
       "hello!!!", 40, true, TError::None},
      {"upper-case hex with leading zeros", "00A\r\n0123456789\r\n0\r\n\r\n", "0123456789", 22, true,
       TError::None},
      {"bare LF line ends", "3\nabc\n0\n\n", "abc", 9, true, TError::None},
      {"trailer lines", "2\r\nok\r\n0\r\nX-One: 1\r\nX-Two: 2\r\n\r\n", "ok", 32, true, TError::None},
      {"the next answer is left unused", "1\r\nx\r\n0\r\n\r\nHTTP/1.1 200 OK\r\n", "x", 11, true,
       TError::None},
      {"a CR inside the final empty line's place starts a trailer", "0\r\n\rX\r\n\r\n", "", 9, true,
       TError::None},
      {"cut inside the data", "5\r\nhel", "hel", 6, false, TError::None},
      {"cut inside a trailer", "0\r\nX-Trailer: 1", "", 15, false, TError::None},
      {"largest size that fits", "7fffffffffffffff\r\nab", "ab", 20, false, TError::None},
      {"size one digit too long", "8000000000000000\r\n", "", 15, false, TError::SizeTooLarge},
      {"not a hex digit", "3\r\nabc\r\nzz\r\n", "abc", 8, false, TError::BadSize},
      {"no digits before the line end", "\r\n", "", 0, false, TError::BadSize},
      {"extension without a size", ";x\r\n", "", 0, false, TError::BadSize},
      {"data longer than its size", "3\r\nabcd\r\n0\r\n\r\n", "abc", 6, false, TError::DataTooLong},
  };
  return cases;
}

void Expect(const TCase& c, const TDecoded& got, const std::string& how) {
  EXPECT_EQ(got.body, c.body) << c.what << how;
  EXPECT_EQ(got.used, c.used) << c.what << how;
  EXPECT_EQ(got.finished, c.finished) << c.what << how;
  EXPECT_EQ(got.error, c.error) << c.what << how;
}

TEST(ChunkDecoder, DecodesWholeAndSplitAtEveryByte) {
  for (const TCase& c : Cases()) {
    Expect(c, Decode(c.input, {}), " (whole)");
    for (size_t cut = 1; cut < c.input.size(); ++cut)
      Expect(c, Decode(c.input, {cut}), " (split at " + std::to_string(cut) + ")");
    std::vector<size_t> everyByte;
    for (size_t cut = 1; cut < c.input.size(); ++cut) everyByte.push_back(cut);
    Expect(c, Decode(c.input, everyByte), " (byte by byte)");
  }
}

// The decoder stops after each span of data, so a caller that stops taking data
// (its document refused a write) knows exactly how far the framing was read.
TEST(ChunkDecoder, StopsAfterEachSpanOfData) {
  const std::string input = "3\r\nabc\r\n2\r\nde\r\n0\r\n\r\n";
  TChunkDecoder decoder;
  TChunkDecoder::TResult r = decoder.Decode(input.data(), static_cast<int>(input.size()));
  EXPECT_EQ(std::string(r.Data, static_cast<size_t>(r.DataLen)), "abc");
  EXPECT_EQ(r.Used, 6);
  EXPECT_EQ(decoder.State(), TChunkDecoder::TState::DataLineEnd);
  r = decoder.Decode(input.data() + 6, static_cast<int>(input.size()) - 6);
  EXPECT_EQ(std::string(r.Data, static_cast<size_t>(r.DataLen)), "de");
  EXPECT_EQ(r.Used, 7);
  r = decoder.Decode(input.data() + 13, static_cast<int>(input.size()) - 13);
  EXPECT_EQ(r.DataLen, 0);
  EXPECT_EQ(r.Used, 7);
  EXPECT_TRUE(decoder.Finished());
}

// After an error nothing more is taken until the decoder is reset for the next body.
TEST(ChunkDecoder, ErrorHoldsUntilReset) {
  TChunkDecoder decoder;
  EXPECT_EQ(decoder.Decode("g\r\n", 3).Error, TError::BadSize);
  const TChunkDecoder::TResult again = decoder.Decode("1\r\nx\r\n0\r\n\r\n", 11);
  EXPECT_EQ(again.Error, TError::BadSize);
  EXPECT_EQ(again.Used, 0);
  decoder.Reset();
  const TChunkDecoder::TResult fresh = decoder.Decode("1\r\nx\r\n0\r\n\r\n", 11);
  EXPECT_EQ(fresh.Error, TError::None);
  EXPECT_EQ(std::string(fresh.Data, static_cast<size_t>(fresh.DataLen)), "x");
}

}  // namespace
}  // namespace quarrion
