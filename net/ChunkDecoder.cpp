/*
 * Decodes chunked transfer framing as a state machine that keeps its place between calls, so a
 * size line or a CRLF may be split anywhere across inputs. Decode walks the input byte by byte and
 * returns at the first span of chunk data, after an error, or when the input runs out. The caller
 * then calls again with the bytes after Used. SizeLineDone moves from a finished size line to the
 * data, or to the trailer for a zero size. Fail records the error so that every later call refuses
 * input until Reset.
 */
#include "net/ChunkDecoder.h"

#include <algorithm>
#include <cstring>

#include "foundation/AsciiText.h"

namespace quarrion {

// TError::None has no text and maps to the empty string.
const char* TChunkDecoder::ErrorText(TError error) {
  switch (error) {
    case TError::SizeTooLarge:
      return "Chunk size too large";
    case TError::BadSize:
      return "Bad chunk size in the answer";
    case TError::DataTooLong:
      return "Chunk data longer than its size";
    case TError::None:
      break;
  }
  return "";
}

// Clears the per-chunk counters. A size of zero marks the last chunk, so "0\r\n" goes on to the
// trailer instead of to data.
void TChunkDecoder::SizeLineDone() {
  FChunkReceived = 0;
  FSizeDigits = 0;
  FState = FChunkLength == 0 ? TState::TrailerLineStart : TState::Data;
}

TChunkDecoder::TResult TChunkDecoder::Fail(int used, TError error) {
  FError = error;
  TResult result;
  result.Used = used;
  result.Error = error;
  return result;
}

TChunkDecoder::TResult TChunkDecoder::Decode(const char* input, int len) {
  // The error sticks: after a failure each call takes nothing and reports the same error again.
  if (FError != TError::None) return Fail(0, FError);
  int i = 0;
  // The rest of a line that carries nothing the body needs (extensions, trailers).
  auto skipLine = [&](TState next) {
    // Searches only the unread part. With no LF in it, the whole rest is taken and the state stays
    // as it is, so the next call goes on skipping the same line.
    const void* lf = std::memchr(input + i, '\n', static_cast<size_t>(len - i));
    if (lf == nullptr) {
      i = len;
      return false;
    }
    i = static_cast<int>(static_cast<const char*>(lf) - input) + 1;
    FState = next;
    return true;
  };
  while (i < len && FState != TState::Finished) {
    const char c = input[i];
    switch (FState) {
      case TState::SizeDigits: {
        const int v = HexValue(c);
        if (v >= 0) {
          // Checked before the multiply, so FChunkLength * 16 + 15 still fits. Leading zeros never
          // trip it. After the 16 digits "7FFFFFFFFFFFFFFF" the value is over the bound, so a 17th
          // digit fails.
          if (FChunkLength > (INT64_MAX - 15) / 16) return Fail(i, TError::SizeTooLarge);
          FChunkLength = FChunkLength * 16 + v;
          ++FSizeDigits;
          ++i;
        } else if (FSizeDigits > 0 && (c == ';' || c == ' ' || c == '\t' || c == '\r')) {
          // At least one digit must come first, so a line that starts with ';' or CR is BadSize. A
          // CR after the digits goes here, and skipLine then takes it up to the LF.
          FState = TState::SizeLineRest;
          ++i;
        } else if (FSizeDigits > 0 && c == '\n') {
          // A bare LF after the digits ends the size line without a CR.
          ++i;
          SizeLineDone();
        } else {
          // Used stops just before the bad byte.
          return Fail(i, TError::BadSize);
        }
        break;
      }
      case TState::SizeLineRest:
        if (skipLine(TState::Data)) SizeLineDone();
        break;
      case TState::Data: {
        // Takes whatever of the chunk is present. With a chunk of 10, 4 already received and 100
        // bytes left, take is 6. Used counts any framing consumed earlier in this call, so each
        // call hands back at most one span.
        const int take = static_cast<int>(std::min<int64_t>(len - i, FChunkLength - FChunkReceived));
        FChunkReceived += take;
        if (FChunkReceived == FChunkLength) FState = TState::DataLineEnd;
        TResult result;
        result.Data = input + i;
        result.DataLen = take;
        result.Used = i + take;
        return result;
      }
      case TState::DataLineEnd:
        // Accepts CR LF or a bare LF after the data. Any other byte means the data ran past its
        // declared size.
        if (c == '\r') {
          ++i;
        } else if (c == '\n') {
          ++i;
          FState = TState::SizeDigits;
          FChunkLength = 0;
          FChunkReceived = 0;
          FSizeDigits = 0;
        } else {
          return Fail(i, TError::DataTooLong);
        }
        break;
      case TState::TrailerLineStart:
        if (c == '\n') {
          ++i;
          FState = TState::Finished;
        } else if (c == '\r') {
          ++i;
          FState = TState::TrailerLineCR;
        } else {
          // The byte is not consumed: TrailerLine then skips the whole line from here up to its
          // LF.
          FState = TState::TrailerLine;
        }
        break;
      case TState::TrailerLine:
        skipLine(TState::TrailerLineStart);
        break;
      case TState::TrailerLineCR:
        if (c == '\n') {
          ++i;
          FState = TState::Finished;
        } else {
          FState = TState::TrailerLine;
        }
        break;
      case TState::Finished:
        break;
    }
  }
  // Reached when the input is used up or the body is finished. Used stops after the final empty
  // line, so bytes that follow stay with the caller.
  TResult result;
  result.Used = i;
  return result;
}

}  // namespace quarrion
