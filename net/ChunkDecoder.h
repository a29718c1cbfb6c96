// Reading a chunked HTTP body as it arrives, in pieces of any size: the size
// lines (with their extensions), the data, the line ends and the trailer. The
// decoder owns only its place in the framing; the data it finds is handed back
// as spans of the caller's own buffer.
#pragma once

#include <cstdint>

namespace quarrion {

class TChunkDecoder {
 public:
  enum class TState : uint8_t {
    SizeDigits,        // the hex digits of a chunk's size
    SizeLineRest,      // after the digits: extensions up to the line's end
    Data,              // the chunk's data
    DataLineEnd,       // the line end after the data
    Finished,          // the empty line after the last chunk came: nothing more belongs to the body
    TrailerLineStart,  // after the last chunk: a trailer line or the empty line that ends the body
    TrailerLine,       // inside a trailer line
    TrailerLineCR,     // a CR at the start of a line after the last chunk
  };

  enum class TError : uint8_t {
    None,
    SizeTooLarge,  // the size does not fit a signed 64-bit count
    BadSize,       // a size line that does not start with hex digits
    DataTooLong,   // bytes after a chunk's data where its line end belongs
  };

  // What one call found. `Used` counts the bytes taken from the input; on an
  // error they end just before the offending byte. `Data` points into the input.
  struct TResult {
    int Used = 0;
    const char* Data = nullptr;
    int DataLen = 0;
    TError Error = TError::None;
  };

  // Reads from `input` until it has a span of chunk data, the body is finished,
  // the input is found bad or all of it is used. Called again with the bytes
  // after `Used`, it goes on where it stopped; bytes after the end of the body
  // are left unused. After an error it takes nothing more until Reset.
  TResult Decode(const char* input, int len);

  void Reset() { *this = TChunkDecoder(); }
  TState State() const { return FState; }
  bool Finished() const { return FState == TState::Finished; }
  TError Error() const { return FError; }
  // The error as the answer's reason text.
  static const char* ErrorText(TError error);

 private:
  void SizeLineDone();
  TResult Fail(int used, TError error);

  TState FState = TState::SizeDigits;
  TError FError = TError::None;
  int64_t FChunkLength = 0;
  int64_t FChunkReceived = 0;
  int FSizeDigits = 0;
};

}  // namespace quarrion
