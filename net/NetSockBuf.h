// One block of a socket's send queue: a fixed piece of memory that is filled at
// its end and drained from its front. The socket keeps an ordered list of these;
// a block owns its storage and nothing else.
#pragma once

#include <cstdint>
#include <memory>

namespace quarrion {

class TBuffer {
 public:
  // A size of 0 or less makes a block of kDefaultSize bytes.
  static constexpr int kDefaultSize = 1514;

  explicit TBuffer(int size);
  virtual ~TBuffer();
  TBuffer(const TBuffer&) = delete;
  TBuffer& operator=(const TBuffer&) = delete;

  // Replaces the storage with one of `size` bytes (0 or less: kDefaultSize),
  // keeping what was written as far as it fits.
  void SetBufSize(int size);
  // Appends as much of data[0..len) as fits; returns the count (0 when full).
  int Write(const void* data, int len);
  // The first unsent byte and the number of unsent bytes; nullptr and 0 when
  // nothing waits.
  const char* Peek(int& len) const;
  // Marks up to `len` unsent bytes as sent and returns that count. An emptied
  // block starts again from its beginning.
  int Remove(int len);

  int Capacity() const { return Capacity_; }
  int WriteOffset() const { return WriteOffset_; }
  int ReadOffset() const { return ReadOffset_; }

 private:
  std::unique_ptr<char[]> Storage_;
  int Capacity_ = 0;
  int WriteOffset_ = 0;
  int ReadOffset_ = 0;
};

}  // namespace quarrion
