/*
 * Streams over a file descriptor or an in-memory block, and the little-endian primitives built on
 * them. Each primitive goes through TStream::ReadBuffer or WriteBuffer, which call the virtual
 * Read or Write once and turn a short or failed result into an exception. THandleStream loops
 * system calls in chunks of at most kMaxChunk bytes. TMyFileStream adds a write-behind store and a
 * cached offset, and each of its calls except a position query flushes the store first, so the
 * descriptor's offset and length match what the caller wrote.
 */
#include "foundation/uClientUnit.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <bit>
#include <cerrno>
#include <climits>
#include <cstring>

namespace quarrion {

namespace {

// One system call moves at most this much; larger requests loop.
constexpr int64_t kMaxChunk = 1 << 30;

std::string SystemErrorText(int error) {
  return std::strerror(error);
}

template <typename T>
void PutLittleEndian(uint8_t* out, T value) {
  // Byte i holds bits 8i to 8i+7, so the uint16_t 0x1234 is stored as 0x34, 0x12.
  for (size_t i = 0; i < sizeof(T); ++i) out[i] = static_cast<uint8_t>(value >> (8 * i));
}

template <typename T>
T GetLittleEndian(const uint8_t* in) {
  T value = 0;
  for (size_t i = 0; i < sizeof(T); ++i) value = static_cast<T>(value | static_cast<T>(T{in[i]} << (8 * i)));
  return value;
}

template <typename T>
void WriteUnsigned(TStream& stream, T value) {
  uint8_t bytes[sizeof(T)];
  PutLittleEndian(bytes, value);
  stream.WriteBuffer(bytes, sizeof(T));
}

template <typename T>
T ReadUnsigned(TStream& stream) {
  uint8_t bytes[sizeof(T)];
  stream.ReadBuffer(bytes, sizeof(T));
  return GetLittleEndian<T>(bytes);
}

}  // namespace

// ---------------------------------------------------------------- TStream

void TStream::ReadBuffer(void* buffer, int64_t count) {
  // A non-positive count asks nothing, so reading an empty string reads only its length.
  if (count <= 0) return;
  const int64_t got = Read(buffer, count);
  if (got < 0) throw EReadError("Stream read error: " + SystemErrorText(errno));
  if (got != count)
    throw EReadError("Stream read error: the data ends after " + std::to_string(got) + " of " +
                     std::to_string(count) + " bytes");
}

void TStream::WriteBuffer(const void* buffer, int64_t count) {
  if (count <= 0) return;
  const int64_t put = Write(buffer, count);
  if (put < 0) throw EWriteError("Stream write error: " + SystemErrorText(errno));
  if (put != count)
    throw EWriteError("Stream write error: only " + std::to_string(put) + " of " + std::to_string(count) +
                      " bytes written");
}

// ---------------------------------------------------------------- THandleStream

THandleStream::~THandleStream() {
  if (handle_ >= 0) close(handle_);
}

// Loops until count bytes have arrived, the file ends (read gives 0) or a call fails. An
// interrupted call is retried. A failure after some bytes returns that count, so the caller sees a
// short result rather than losing the bytes already read.
int64_t THandleStream::Read(void* buffer, int64_t count) {
  auto* out = static_cast<char*>(buffer);
  int64_t done = 0;
  while (done < count) {
    const ssize_t n = read(handle_, out + done, static_cast<size_t>(std::min(count - done, kMaxChunk)));
    if (n < 0) {
      if (errno == EINTR) continue;
      return done > 0 ? done : -1;
    }
    if (n == 0) break;
    done += n;
  }
  return done;
}

int64_t THandleStream::Write(const void* buffer, int64_t count) {
  const auto* in = static_cast<const char*>(buffer);
  int64_t done = 0;
  while (done < count) {
    const ssize_t n = write(handle_, in + done, static_cast<size_t>(std::min(count - done, kMaxChunk)));
    if (n < 0) {
      if (errno == EINTR) continue;
      return done > 0 ? done : -1;
    }
    // A write that takes nothing ends the loop with a short count instead of spinning.
    if (n == 0) break;
    done += n;
  }
  return done;
}

int64_t THandleStream::Seek(int64_t offset, TSeekOrigin origin) {
  const int whence = origin == TSeekOrigin::Beginning ? SEEK_SET
                     : origin == TSeekOrigin::Current ? SEEK_CUR
                                                      : SEEK_END;
  // lseek's -1 on failure passes through as the -1 that TStream::Seek documents.
  return static_cast<int64_t>(lseek(handle_, static_cast<off_t>(offset), whence));
}

int64_t THandleStream::Size() {
  struct stat st {};
  if (fstat(handle_, &st) != 0) return -1;
  return static_cast<int64_t>(st.st_size);
}

// As on the system this stands in for, the position ends at the new size.
bool THandleStream::SetSize(int64_t size) {
  // A negative size fails before any system call. After a truncate, the offset is moved to the new
  // end, and a seek landing elsewhere counts as failure.
  if (size < 0 || ftruncate(handle_, static_cast<off_t>(size)) != 0) return false;
  return Seek(size, TSeekOrigin::Beginning) == size;
}

// ---------------------------------------------------------------- TMyFileStream

namespace {

// Returns a descriptor or -1 and never throws; the constructor turns -1 into the exception.
int OpenForStream(const std::string& fileName, uint16_t mode) {
  if (fileName.empty()) return -1;
  // fmCreate is tested before the access bits because its low two bits are 3, which the switch
  // rejects.
  if (mode == fmCreate) return open(fileName.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  int flags = 0;
  // Only the low two bits choose the access. The sharing nibble is ignored, so fmOpenRead |
  // fmShareDenyWrite opens read-only.
  switch (mode & 0x3) {
    case fmOpenRead:
      flags = O_RDONLY;
      break;
    case fmOpenWrite:
      flags = O_WRONLY;
      break;
    case fmOpenReadWrite:
      flags = O_RDWR;
      break;
    default:
      return -1;
  }
  const int fd = open(fileName.c_str(), flags | O_CLOEXEC);
  if (fd < 0) return -1;
  // A folder opens for reading here, but is no file to stream.
  struct stat st {};
  if (fstat(fd, &st) != 0 || S_ISDIR(st.st_mode)) {
    close(fd);
    return -1;
  }
  return fd;
}

}  // namespace

// The base takes the descriptor before the body runs. When the body throws, the base destructor
// sees the -1 handle and closes nothing.
TMyFileStream::TMyFileStream(const std::string& fileName, uint16_t mode)
    : THandleStream(OpenForStream(fileName, mode)) {
  if (handle_ >= 0) return;
  if (mode == fmCreate) throw EFCreateError("Cannot create file " + fileName);
  throw EFOpenError("Cannot open file " + fileName);
}

TMyFileStream::TMyFileStream(int handle) : THandleStream(handle) {
  // A descriptor taken over may sit at any offset, so it is asked once; a failed lseek leaves at_
  // at -1.
  at_ = THandleStream::Seek(0, TSeekOrigin::Current);
}

TMyFileStream::~TMyFileStream() {
  Flush();
}

void TMyFileStream::SetWriteBehind(size_t bytes) {
  // Flushing first writes out what the old store held before its size changes.
  Flush();
  behind_ = bytes;
  // The store grows with what arrives: most files are far smaller than it,
  // and a download holding its whole store from the start multiplies the
  // crawl's peak memory by its connections.
  std::string().swap(pending_);
}

// refused_ stays set once any write fell short, so a later successful flush still answers false.
// The store is emptied even after a short write, and Moved(-1) marks the offset unknown.
bool TMyFileStream::Flush() {
  if (!pending_.empty()) {
    const int64_t want = static_cast<int64_t>(pending_.size());
    const int64_t done = THandleStream::Write(pending_.data(), want);
    Moved(done);
    if (done != want) refused_ = true;
    pending_.clear();
  }
  return !refused_;
}

int64_t TMyFileStream::Read(void* buffer, int64_t count) {
  // Gathered bytes go out first, so the read starts at the offset the caller expects and sees what
  // was just written.
  Flush();
  const int64_t done = THandleStream::Read(buffer, count);
  Moved(done);
  return done;
}

int64_t TMyFileStream::Write(const void* buffer, int64_t count) {
  if (behind_ != 0 && count > 0) {
    // When the new bytes would overflow the store, it is flushed first. A file that refused bytes,
    // now or earlier, makes this write answer -1 without taking its bytes.
    if (pending_.size() + static_cast<size_t>(count) > behind_ && !Flush()) return -1;
    // Only pieces smaller than the store are gathered. With a 256 KiB store, 200 KiB pending and
    // 100 KiB arriving, the store is flushed and the 100 KiB gathered; a 300 KiB piece goes
    // straight to the file after the flush.
    if (static_cast<size_t>(count) < behind_) {
      const size_t need = pending_.size() + static_cast<size_t>(count);
      if (need > pending_.capacity())
        pending_.reserve(std::min(behind_, std::max(need, 2 * pending_.capacity())));
      pending_.append(static_cast<const char*>(buffer), static_cast<size_t>(count));
      return count;
    }
  }
  const int64_t done = THandleStream::Write(buffer, count);
  Moved(done);
  return done;
}

int64_t TMyFileStream::Seek(int64_t offset, TSeekOrigin origin) {
  // A position query adds the gathered bytes to the known offset without a system call: at_ 1000
  // with 300 gathered answers 1300. An unknown offset (-1) falls through to a real seek.
  if (origin == TSeekOrigin::Current && offset == 0 && at_ >= 0)
    return at_ + static_cast<int64_t>(pending_.size());
  Flush();
  // A download rewinds its fresh file and a page scan its page before reading:
  // where the stream already is, there is nothing to ask.
  if (origin == TSeekOrigin::Beginning && at_ >= 0 && offset == at_) return at_;
  at_ = THandleStream::Seek(offset, origin);
  return at_;
}

int64_t TMyFileStream::Size() {
  // Flushed first, so the length counts the gathered bytes.
  Flush();
  return THandleStream::Size();
}

bool TMyFileStream::SetSize(int64_t size) {
  // Flushed first, so gathered bytes land before the truncation rather than after it.
  Flush();
  const bool done = THandleStream::SetSize(size);
  // After a failed truncate the offset is not known here: the next seek asks.
  at_ = done ? size : -1;
  return done;
}

// ---------------------------------------------------------------- TMemoryStream

int64_t TMemoryStream::Read(void* buffer, int64_t count) {
  const int64_t size = Size();
  // Reading at or past the end, which Seek allows, answers 0 rather than failing.
  if (count <= 0 || position_ >= size) return 0;
  const int64_t n = std::min(count, size - position_);
  std::memcpy(buffer, data_.data() + position_, static_cast<size_t>(n));
  position_ += n;
  return n;
}

int64_t TMemoryStream::Write(const void* buffer, int64_t count) {
  if (count <= 0) return 0;
  const int64_t end = position_ + count;
  // A write after seeking past the end grows the block, and std::string fills the gap with zero
  // bytes.
  if (end > Size()) data_.resize(static_cast<size_t>(end));
  std::memcpy(data_.data() + position_, buffer, static_cast<size_t>(count));
  position_ = end;
  return count;
}

int64_t TMemoryStream::Seek(int64_t offset, TSeekOrigin origin) {
  const int64_t base = origin == TSeekOrigin::Beginning ? 0
                       : origin == TSeekOrigin::Current ? position_
                                                        : Size();
  const int64_t target = base + offset;
  // Only a negative target fails, leaving the position unchanged; positions past the end are kept.
  if (target < 0) return -1;
  position_ = target;
  return position_;
}

// The position stays where it was unless the block now ends before it.
bool TMemoryStream::SetSize(int64_t size) {
  if (size < 0) return false;
  data_.resize(static_cast<size_t>(size));
  if (position_ > size) position_ = size;
  return true;
}

// ---------------------------------------------------------------- primitives

void WriteStr(TStream& stream, std::string_view s) {
  // The length is checked before anything is written, and the length and the text go out together
  // in a single WriteBuffer request.
  if (s.size() > kMaxStreamString)
    throw EWriteError("String too long to store: " + std::to_string(s.size()) + " bytes, at most " +
                      std::to_string(kMaxStreamString));
  std::string bytes(2 + s.size(), '\0');
  PutLittleEndian(reinterpret_cast<uint8_t*>(bytes.data()), static_cast<uint16_t>(s.size()));
  std::memcpy(bytes.data() + 2, s.data(), s.size());
  stream.WriteBuffer(bytes.data(), static_cast<int64_t>(bytes.size()));
}

void WriteInt(TStream& stream, int32_t value) {
  // The cast keeps the two's-complement bits, and ReadInt casts back, so -1 round-trips through
  // 0xFFFFFFFF.
  WriteUnsigned(stream, static_cast<uint32_t>(value));
}
void WriteCard(TStream& stream, uint32_t value) {
  WriteUnsigned(stream, value);
}
void WriteDouble(TStream& stream, double value) {
  // The double's raw bits go out unchanged, so ReadDouble gives back the same bit pattern.
  WriteUnsigned(stream, std::bit_cast<uint64_t>(value));
}
void WriteWord(TStream& stream, uint16_t value) {
  WriteUnsigned(stream, value);
}
void WriteByte(TStream& stream, uint8_t value) {
  WriteUnsigned(stream, value);
}

std::string ReadStr(TStream& stream) {
  // Reads the 16-bit length, then exactly that many bytes; a stream ending inside either raises
  // EReadError.
  const uint16_t length = ReadUnsigned<uint16_t>(stream);
  std::string s(length, '\0');
  stream.ReadBuffer(s.data(), length);
  return s;
}

int32_t ReadInt(TStream& stream) {
  return static_cast<int32_t>(ReadUnsigned<uint32_t>(stream));
}
uint32_t ReadCard(TStream& stream) {
  return ReadUnsigned<uint32_t>(stream);
}
double ReadDouble(TStream& stream) {
  return std::bit_cast<double>(ReadUnsigned<uint64_t>(stream));
}
uint16_t ReadWord(TStream& stream) {
  return ReadUnsigned<uint16_t>(stream);
}
uint8_t ReadByte(TStream& stream) {
  return ReadUnsigned<uint8_t>(stream);
}

}  // namespace quarrion
