// Streams and the typed little-endian primitives the project file is made of.
// TMyFileStream owns one file descriptor (closed on destruction) and moves
// bytes with direct system calls; TMemoryStream holds its bytes in memory so
// the same primitives can be exercised without touching the disk.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

#include "foundation/Exception.h"

namespace quarrion {

class EStreamError : public Exception {
 public:
  using Exception::Exception;
};
class EFileStreamError : public EStreamError {
 public:
  using EStreamError::EStreamError;
};
// "Cannot create file %s"
class EFCreateError : public EFileStreamError {
 public:
  using EFileStreamError::EFileStreamError;
};
// "Cannot open file %s"
class EFOpenError : public EFileStreamError {
 public:
  using EFileStreamError::EFileStreamError;
};
// The stream ended before all the bytes a read needed.
class EReadError : public EStreamError {
 public:
  using EStreamError::EStreamError;
};
// Not every byte could be written, or the value does not fit the format.
class EWriteError : public EStreamError {
 public:
  using EStreamError::EStreamError;
};

enum class TSeekOrigin { Beginning, Current, End };

class TStream {
 public:
  virtual ~TStream() = default;
  // Move up to `count` bytes and return how many moved; 0 from Read means the
  // end was reached. Failures of the system call return -1.
  virtual int64_t Read(void* buffer, int64_t count) = 0;
  virtual int64_t Write(const void* buffer, int64_t count) = 0;
  // The new position from the beginning, or -1 when the seek failed.
  virtual int64_t Seek(int64_t offset, TSeekOrigin origin) = 0;
  virtual int64_t Size() = 0;
  // Truncates or extends; false when that failed.
  virtual bool SetSize(int64_t size) = 0;

  int64_t Position() { return Seek(0, TSeekOrigin::Current); }
  void SetPosition(int64_t position) { Seek(position, TSeekOrigin::Beginning); }

  // All `count` bytes or an exception: EReadError names a stream that ended
  // early, EWriteError one that took fewer bytes than given.
  void ReadBuffer(void* buffer, int64_t count);
  void WriteBuffer(const void* buffer, int64_t count);
};

// A stream over a file descriptor it owns.
class THandleStream : public TStream {
 public:
  explicit THandleStream(int handle) : handle_(handle) {}
  ~THandleStream() override;
  THandleStream(const THandleStream&) = delete;
  THandleStream& operator=(const THandleStream&) = delete;

  int Handle() const { return handle_; }

  int64_t Read(void* buffer, int64_t count) override;
  int64_t Write(const void* buffer, int64_t count) override;
  int64_t Seek(int64_t offset, TSeekOrigin origin) override;
  int64_t Size() override;
  bool SetSize(int64_t size) override;

 protected:
  int handle_;
};

// Open modes: the access part is the low two bits (0 read, 1 write, 2 read
// and write), the sharing part the next nibble. Files cannot be locked against
// other processes here, so the sharing part is accepted and not enforced.
inline constexpr uint16_t fmCreate = 0xFFFF;
inline constexpr uint16_t fmOpenRead = 0x0000;
inline constexpr uint16_t fmOpenWrite = 0x0001;
inline constexpr uint16_t fmOpenReadWrite = 0x0002;
inline constexpr uint16_t fmShareCompat = 0x0000;
inline constexpr uint16_t fmShareExclusive = 0x0010;
inline constexpr uint16_t fmShareDenyWrite = 0x0020;
inline constexpr uint16_t fmShareDenyRead = 0x0030;
inline constexpr uint16_t fmShareDenyNone = 0x0040;

// How much a download gathers before it writes to its file (TMyFileStream::SetWriteBehind).
inline constexpr size_t kFileWriteBehind = 256 * 1024;

// The stream keeps its position itself, so reading it, or seeking to where
// the stream already is, asks the system nothing: the descriptor is its own, of
// a regular file, never opened for appending, so only its own calls move it.
class TMyFileStream : public THandleStream {
 public:
  // fmCreate makes the file (emptying an existing one) for reading and
  // writing and raises EFCreateError on failure; any other mode opens an
  // existing regular file and raises EFOpenError on failure.
  TMyFileStream(const std::string& fileName, uint16_t mode);
  // Takes over `handle`, an open descriptor of a regular file (a file opened
  // through a project folder, which alone may open files below it).
  explicit TMyFileStream(int handle);
  ~TMyFileStream() override;

  // Gathers writes in memory, up to `bytes`, and hands them to the file in
  // large pieces (0 writes through again). Every call but reading the position
  // writes the gathered bytes out first. A write that fills the store and finds
  // the file refusing them answers -1, as a failed write does; the bytes it held
  // are lost, so the file is short from there. Whoever decides that the file is
  // complete calls Flush first and looks at its answer: the close writes out
  // what is left, but tells nobody.
  void SetWriteBehind(size_t bytes);
  // Writes out what is gathered; false when the file refused any of it (then
  // or at an earlier write).
  bool Flush();

  int64_t Read(void* buffer, int64_t count) override;
  int64_t Write(const void* buffer, int64_t count) override;
  int64_t Seek(int64_t offset, TSeekOrigin origin) override;
  int64_t Size() override;
  bool SetSize(int64_t size) override;

 private:
  // The descriptor's own offset after the last call that moved it, or -1 when
  // a failed call left it unknown (the next seek asks the system again).
  void Moved(int64_t result) { at_ = result < 0 || at_ < 0 ? -1 : at_ + result; }

  std::string pending_;
  size_t behind_ = 0;
  bool refused_ = false;
  int64_t at_ = 0;
};

// A growable block of bytes with a position; writes past the end extend it.
class TMemoryStream : public TStream {
 public:
  TMemoryStream() = default;
  explicit TMemoryStream(std::string_view bytes) : data_(bytes) {}

  int64_t Read(void* buffer, int64_t count) override;
  int64_t Write(const void* buffer, int64_t count) override;
  int64_t Seek(int64_t offset, TSeekOrigin origin) override;
  int64_t Size() override { return static_cast<int64_t>(data_.size()); }
  bool SetSize(int64_t size) override;

  const std::string& Bytes() const { return data_; }
  // The bytes themselves, leaving the stream empty: a project file laid out
  // in memory is handed on without a second copy of it.
  std::string TakeBytes() {
    std::string bytes = std::move(data_);
    data_.clear();
    position_ = 0;
    return bytes;
  }

 private:
  std::string data_;
  int64_t position_ = 0;
};

// The longest string the 16-bit length of WriteStr can describe.
inline constexpr size_t kMaxStreamString = 0xFFFF;

// Typed values, little-endian, each read or written in one piece. Every read
// raises EReadError when the stream ends before its bytes, every write
// EWriteError when not all bytes were taken. WriteStr refuses a string longer
// than kMaxStreamString (EWriteError, nothing written): a wrapped length would
// make everything after it unreadable.
void WriteStr(TStream& stream, std::string_view s);
void WriteInt(TStream& stream, int32_t value);
void WriteCard(TStream& stream, uint32_t value);
void WriteDouble(TStream& stream, double value);
void WriteWord(TStream& stream, uint16_t value);
void WriteByte(TStream& stream, uint8_t value);

std::string ReadStr(TStream& stream);
int32_t ReadInt(TStream& stream);
uint32_t ReadCard(TStream& stream);
double ReadDouble(TStream& stream);
uint16_t ReadWord(TStream& stream);
uint8_t ReadByte(TStream& stream);

}  // namespace quarrion
