/*
 * Implements one send-queue block. SetBufSize allocates the storage, Write appends at
 * WriteOffset_, and Peek exposes the bytes between ReadOffset_ and WriteOffset_. Remove advances
 * ReadOffset_; once the block is drained, both offsets drop to 0, so the next Write fills it from
 * its start.
 */
#include "net/NetSockBuf.h"

#include <algorithm>
#include <cstring>

namespace quarrion {

TBuffer::TBuffer(int size) {
  SetBufSize(size);
}

TBuffer::~TBuffer() = default;

void TBuffer::SetBufSize(int size) {
  if (size <= 0) size = kDefaultSize;
  if (size == Capacity_ && Storage_) return;
  auto storage = std::make_unique<char[]>(static_cast<size_t>(size));
  // A shrink keeps only what still fits; offsets never point past the block.
  const int keep = std::min(WriteOffset_, size);
  if (keep > 0) std::memcpy(storage.get(), Storage_.get(), static_cast<size_t>(keep));
  Storage_ = std::move(storage);
  Capacity_ = size;
  WriteOffset_ = keep;
  ReadOffset_ = std::min(ReadOffset_, WriteOffset_);
}

int TBuffer::Write(const void* data, int len) {
  if (data == nullptr || len <= 0) return 0;
  // A block of capacity 1514 with 1500 bytes written takes 14 of a 40-byte write and returns 14.
  // The caller opens a new block for the other 26.
  const int count = std::min(len, Capacity_ - WriteOffset_);
  if (count <= 0) return 0;
  std::memcpy(Storage_.get() + WriteOffset_, data, static_cast<size_t>(count));
  WriteOffset_ += count;
  return count;
}

const char* TBuffer::Peek(int& len) const {
  len = WriteOffset_ - ReadOffset_;
  if (len <= 0) {
    len = 0;
    return nullptr;
  }
  return Storage_.get() + ReadOffset_;
}

int TBuffer::Remove(int len) {
  const int unsent = WriteOffset_ - ReadOffset_;
  if (unsent <= 0 || len <= 0) return 0;
  const int count = std::min(len, unsent);
  ReadOffset_ += count;
  if (ReadOffset_ >= WriteOffset_) {
    ReadOffset_ = 0;
    WriteOffset_ = 0;
  }
  return count;
}

}  // namespace quarrion
