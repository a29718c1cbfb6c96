/*
 * Tests TBuffer, a fixed-capacity byte block where Write appends at a write offset and Remove
 * drains from a read offset at the front, with Peek exposing the unread span between them.
 */
#include <gtest/gtest.h>

#include <string>

#include "net/NetSockBuf.h"

namespace quarrion {
namespace {

// Peek gives null for an empty block, which becomes an empty string here.
std::string Unsent(const TBuffer& b) {
  int len = -1;
  const char* p = b.Peek(len);
  return p ? std::string(p, static_cast<size_t>(len)) : std::string();
}

TEST(TBufferTest, SizeZeroOrLessMakesDefaultBlock) {
  // A size of zero or below falls back to the default capacity of 1514.
  EXPECT_EQ(TBuffer(0).Capacity(), 1514);
  EXPECT_EQ(TBuffer(-7).Capacity(), 1514);
  EXPECT_EQ(TBuffer(1460).Capacity(), 1460);
}

TEST(TBufferTest, WriteFillsUpToCapacityThenRefuses) {
  TBuffer b(8);
  EXPECT_EQ(b.Write("abcdef", 6), 6);
  // Write copies only what fits: 6 bytes leave 2 of 8 free, so the second Write takes 2 and the
  // third takes none.
  EXPECT_EQ(b.Write("ghijkl", 6), 2);
  EXPECT_EQ(b.Write("z", 1), 0);
  EXPECT_EQ(b.Write(nullptr, 3), 0);
  EXPECT_EQ(Unsent(b), "abcdefgh");
}

TEST(TBufferTest, PeekOfEmptyBlockGivesNothing) {
  TBuffer b(4);
  int len = 99;
  EXPECT_EQ(b.Peek(len), nullptr);
  EXPECT_EQ(len, 0);
}

TEST(TBufferTest, RemoveDrainsFrontAndEmptiedBlockRestartsAtZero) {
  TBuffer b(8);
  b.Write("abcdef", 6);
  EXPECT_EQ(b.Remove(2), 2);
  EXPECT_EQ(Unsent(b), "cdef");
  EXPECT_EQ(b.ReadOffset(), 2);
  EXPECT_EQ(b.Remove(100), 4);
  // Once the last unread byte is removed both offsets return to 0.
  EXPECT_EQ(b.ReadOffset(), 0);
  EXPECT_EQ(b.WriteOffset(), 0);
  EXPECT_EQ(b.Remove(1), 0);
  // Refilled from its start: the whole capacity is usable again.
  EXPECT_EQ(b.Write("12345678", 8), 8);
  EXPECT_EQ(Unsent(b), "12345678");
}

TEST(TBufferTest, SetBufSizeKeepsWrittenBytes) {
  TBuffer b(4);
  b.Write("abcd", 4);
  b.Remove(1);
  // Growing keeps the unread "bcd" in order and makes the new room writable.
  b.SetBufSize(10);
  EXPECT_EQ(b.Capacity(), 10);
  EXPECT_EQ(Unsent(b), "bcd");
  EXPECT_EQ(b.Write("efgh", 4), 4);
  EXPECT_EQ(Unsent(b), "bcdefgh");
  // Shrinking never leaves offsets past the block.
  b.SetBufSize(2);
  EXPECT_EQ(b.Capacity(), 2);
  EXPECT_LE(b.WriteOffset(), 2);
  EXPECT_LE(b.ReadOffset(), b.WriteOffset());
}

}  // namespace
}  // namespace quarrion
