/*
 * Computes MD4 digests. MD4Update adds the length to a 64-bit bit count, held as two 32-bit
 * halves, and buffers the input. Each full 64-byte block goes through Transform, which mixes the
 * block's sixteen little-endian words into the four state words in three rounds of sixteen steps.
 * MD4Final feeds the padding and the count back through MD4Update, so the last blocks take the
 * same path. It then writes the state as little-endian bytes and wipes the context, which needs
 * MD4Init before it can be used again. MD4String chains the three calls for one string.
 */
#include "net/Md4.h"

#include <algorithm>
#include <cstring>

namespace quarrion {

namespace {

constexpr const char* kNotInitialized = "MD4 not initialized";

// The callers here pass only shift counts from 3 to 19, so neither shift reaches 32.
inline uint32_t Rotl(uint32_t x, int n) {
  return (x << n) | (x >> (32 - n));
}
// F takes each bit from y where x has a 1 and from z where x has a 0. G takes the majority bit of
// the three.
inline uint32_t F(uint32_t x, uint32_t y, uint32_t z) {
  return (x & y) | (~x & z);
}
inline uint32_t G(uint32_t x, uint32_t y, uint32_t z) {
  return (x & y) | (x & z) | (y & z);
}
inline uint32_t H(uint32_t x, uint32_t y, uint32_t z) {
  return x ^ y ^ z;
}

uint32_t LoadLE32(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) |
         (static_cast<uint32_t>(p[2]) << 16) | (static_cast<uint32_t>(p[3]) << 24);
}

void StoreLE32(uint8_t* p, uint32_t v) {
  p[0] = static_cast<uint8_t>(v);
  p[1] = static_cast<uint8_t>(v >> 8);
  p[2] = static_cast<uint8_t>(v >> 16);
  p[3] = static_cast<uint8_t>(v >> 24);
}

void Transform(std::array<uint32_t, 4>& state, const uint8_t* block) {
  uint32_t x[16];
  for (int i = 0; i < 16; ++i) x[i] = LoadLE32(block + 4 * i);
  // Works on copies of the state, so the block is added to the state only at the end.
  uint32_t a = state[0], b = state[1], c = state[2], d = state[3];

  // Round 1: F, words in order, shifts 3 7 11 19.
  static constexpr int kShift1[4] = {3, 7, 11, 19};
  // Each step computes one new word and then renames the registers. d, c and b move down into a, d
  // and c, and the rotated sum becomes b, so the same four lines serve every step.
  for (int i = 0; i < 16; ++i) {
    const uint32_t t = a + F(b, c, d) + x[i];
    a = d;
    d = c;
    c = b;
    b = Rotl(t, kShift1[i % 4]);
  }
  // Round 2: G, words by column, shifts 3 5 9 13.
  static constexpr int kOrder2[16] = {0, 4, 8, 12, 1, 5, 9, 13, 2, 6, 10, 14, 3, 7, 11, 15};
  // The steps of a round cycle through four shift counts, selected by i % 4.
  static constexpr int kShift2[4] = {3, 5, 9, 13};
  for (int i = 0; i < 16; ++i) {
    const uint32_t t = a + G(b, c, d) + x[kOrder2[i]] + 0x5A827999u;
    a = d;
    d = c;
    c = b;
    b = Rotl(t, kShift2[i % 4]);
  }
  // Round 3: H, words in bit-reversed order, shifts 3 9 11 15.
  static constexpr int kOrder3[16] = {0, 8, 4, 12, 2, 10, 6, 14, 1, 9, 5, 13, 3, 11, 7, 15};
  static constexpr int kShift3[4] = {3, 9, 11, 15};
  for (int i = 0; i < 16; ++i) {
    const uint32_t t = a + H(b, c, d) + x[kOrder3[i]] + 0x6ED9EBA1u;
    a = d;
    d = c;
    c = b;
    b = Rotl(t, kShift3[i % 4]);
  }
  // The mixed words are added back into the state, so the result depends on both the block and
  // everything hashed before it.
  state[0] += a;
  state[1] += b;
  state[2] += c;
  state[3] += d;
}

}  // namespace

void MD4Init(TMD4Context& context) {
  context = TMD4Context{};
  // These are MD4's initial state words. Init also zeroes Count and BufLen through the assignment
  // above.
  context.State = {0x67452301u, 0xEFCDAB89u, 0x98BADCFEu, 0x10325476u};
  context.Initialized = true;
}

void MD4Update(TMD4Context& context, const void* data, std::size_t len) {
  if (!context.Initialized) throw MD4Exception(kNotInitialized);
  const auto* p = static_cast<const uint8_t*>(data);

  // The byte length is turned into bits and added to the 64-bit count, which wraps on overflow.
  // With 60 bytes hashed, Count is 480; a further 10 bytes make it 560.
  const uint64_t bits =
      (static_cast<uint64_t>(context.Count[1]) << 32 | context.Count[0]) + (static_cast<uint64_t>(len) << 3);
  context.Count[0] = static_cast<uint32_t>(bits);
  context.Count[1] = static_cast<uint32_t>(bits >> 32);

  while (len > 0) {
    // Fills the buffer only up to 64 bytes. With BufLen at 60 and len at 10, 4 bytes complete a
    // block, which is transformed, and the other 6 start the next one.
    const std::size_t take = std::min<std::size_t>(len, 64 - context.BufLen);
    std::memcpy(context.Buffer.data() + context.BufLen, p, take);
    context.BufLen += static_cast<uint32_t>(take);
    p += take;
    len -= take;
    if (context.BufLen == 64) {
      Transform(context.State, context.Buffer.data());
      context.BufLen = 0;
    }
  }
}

void MD4UpdateStr(TMD4Context& context, std::string_view text) {
  MD4Update(context, text.data(), text.size());
}

void MD4Final(TMD4Context& context, TMD4Digest& digest) {
  if (!context.Initialized) throw MD4Exception(kNotInitialized);
  // The count is captured before padding, because the padding passes through MD4Update and raises
  // Count.
  uint8_t length[8];
  StoreLE32(length, context.Count[0]);
  StoreLE32(length + 4, context.Count[1]);

  // One 0x80 byte, zeros up to 56 mod 64, then the bit count.
  static constexpr uint8_t kPadding[64] = {0x80};
  // Pads up to 56 mod 64, leaving room for the 8 length bytes. BufLen 55 takes a single 0x80 byte.
  // BufLen 56 takes 64 bytes, so the length goes into one more block.
  const uint32_t padLen = context.BufLen < 56 ? 56 - context.BufLen : 120 - context.BufLen;
  MD4Update(context, kPadding, padLen);
  MD4Update(context, length, 8);

  for (int i = 0; i < 4; ++i) StoreLE32(digest.data() + 4 * i, context.State[i]);
  // Clearing resets Initialized to false, so later Update or Final calls raise until MD4Init runs
  // again.
  context = TMD4Context{};
}

std::string MD4String(std::string_view text) {
  TMD4Context context;
  MD4Init(context);
  MD4UpdateStr(context, text);
  TMD4Digest digest;
  MD4Final(context, digest);
  return std::string(reinterpret_cast<const char*>(digest.data()), digest.size());
}

}  // namespace quarrion
