// Line mode of the socket component (whole lines per data event, echo and line
// editing) and the synchronous wait of its last layer.
#include <algorithm>
#include <cstring>

#include "net/NetSocket.h"

namespace quarrion {

using namespace platform;

namespace {

// Clears a flag on the way out unless its object has gone meanwhile.
class TScopedFlag {
 public:
  // The flag is set only when alive is true, yet it is cleared on the way out whenever the life
  // token has not expired, so an object destroyed inside the scope is never written.
  TScopedFlag(bool& flag, std::weak_ptr<const char> life, bool alive) : Flag_(flag), Life_(std::move(life)) {
    if (alive) Flag_ = true;
  }
  ~TScopedFlag() {
    if (!Life_.expired()) Flag_ = false;
  }
  TScopedFlag(const TScopedFlag&) = delete;
  TScopedFlag& operator=(const TScopedFlag&) = delete;

 private:
  bool& Flag_;
  std::weak_ptr<const char> Life_;
};

}  // namespace

// A search that finds no line end in more than LineLimit buffered bytes fires OnLineLimitExceeded;
// a LineLimit of 0 or less turns that check off.
TCustomLineNetSocket::TCustomLineNetSocket() {
  LineEnd = "\r\n";
  FLineMode = false;
  LineLimit = 65536;
}

TCustomLineNetSocket::~TCustomLineNetSocket() {
  MarkDestroying();
}

// Grows to at least size bytes and to at least twice the old size, and never shrinks: a 100-byte
// buffer asked for 150 becomes 200.
void TCustomLineNetSocket::EnsureLineBuffer(int size) {
  if (static_cast<int>(LineBuffer.size()) < size)
    LineBuffer.resize(std::max<size_t>(static_cast<size_t>(size), LineBuffer.size() * 2));
  LineBufferSize = static_cast<int>(LineBuffer.size());
}

// Count is clamped to LineBufferCount. Dropping 4 of 10 bytes moves 6 bytes to the front and
// writes a 0 at index 6, in the byte past the content that the growth calls reserve.
void TCustomLineNetSocket::DropLineFront(int count) {
  count = std::min(count, LineBufferCount);
  if (count <= 0) return;
  std::memmove(LineBuffer.data(), LineBuffer.data() + count, static_cast<size_t>(LineBufferCount - count));
  LineBufferCount -= count;
  LineBuffer[static_cast<size_t>(LineBufferCount)] = 0;
}

// The buffered bytes are offered again from the message loop, so a handler that switches the mode
// returns before they are delivered under the new one.
void TCustomLineNetSocket::SetLineMode(bool value) {
  if (value == FLineMode) return;
  FLineMode = value;
  // Bytes buffered under the other mode were never searched for a line end.
  LineRescan = true;
  if (LineBufferCount > 0 || LineLength > 0) PostMessage(HiddenWindow, WM_LINE_DATA_PENDING, 0, 0);
}

// The text is only queued, and the Send of the line end pushes both out. The result is the text
// length plus the line end length. Empty text sends nothing, not even a line end.
int TCustomLineNetSocket::SendLine(std::string_view text) {
  if (text.empty()) return 0;
  // Refused before anything is queued, so no half line stays behind.
  if (FState != wsConnected && FState != wsSocksConnected) return Send(nullptr, 0);
  QueueSendData(text.data(), static_cast<int>(text.size()));
  if (Send(LineEnd.data(), static_cast<int>(LineEnd.size())) < 0) return -1;
  return static_cast<int>(text.size() + LineEnd.size());
}

void TCustomLineNetSocket::TriggerLineLimitExceeded(int rcvdLength, bool& clearData) {
  if (OnLineLimitExceeded && !Destroying()) OnLineLimitExceeded(this, rcvdLength, clearData);
}

int TCustomLineNetSocket::GetRcvdCount() {
  if (FLineMode) return LineLength;
  return TCustomSocksNetSocket::GetRcvdCount();
}

// A read never crosses the end of the current line: with 12 bytes of it left, a read of 5 gets 5
// and leaves 7. RecvProgress counts each byte handed out, so the loops can tell whether a pass
// took anything.
int TCustomLineNetSocket::RecvRaw(void* buffer, int len, int flags) {
  if (FLineMode && LineLength > 0) {
    const int n = std::min(len, LineLength);
    if (n <= 0) return 0;
    std::memcpy(buffer, LineBuffer.data(), static_cast<size_t>(n));
    DropLineFront(n);
    LineLength -= n;
    RecvProgress += static_cast<uint64_t>(n);
    return n;
  }
  // Buffered bytes always come before anything still in the socket, whatever
  // the mode, so a raw read never takes later data first.
  if (LineBufferCount > 0) {
    const int n = std::min(len, LineBufferCount);
    if (n <= 0) return 0;
    std::memcpy(buffer, LineBuffer.data(), static_cast<size_t>(n));
    DropLineFront(n);
    RecvProgress += static_cast<uint64_t>(n);
    return n;
  }
  return TCustomSocksNetSocket::RecvRaw(buffer, len, flags);
}

void TCustomLineNetSocket::WndProc(TMessage& msg) {
  if (msg.Msg == WM_LINE_DATA_PENDING) {
    GuardedDispatch([this] { WMTriggerDataAvailable(); });
    return;
  }
  TCustomSocksNetSocket::WndProc(msg);
}

// Offers the buffer again until it is empty, the object dies or a pass takes nothing. In line mode
// it also stops when a fourth or later pass delivers no line.
void TCustomLineNetSocket::WMTriggerDataAvailable() {
  TAliveGuard alive(this);
  int passes = 0;
  while (LineBufferCount > 0) {
    ++passes;
    LineDelivered = false;
    const int before = LineBufferCount;
    const uint64_t progress = RecvProgress;
    TriggerDataAvailable(0);
    if (alive.Dead()) return;
    if (LineBufferCount == 0) return;
    if (FLineMode && passes > 3 && !LineDelivered) return;
    // A pass that took nothing would take nothing again.
    if (RecvProgress == progress && LineBufferCount == before) return;
  }
}

// Edits the len new bytes at LineBufferCount. A backspace removes the byte before it, even one
// from earlier data. A tab becomes spaces up to the next multiple of 8, counted from the buffer
// start. Edited bytes go to a copy made at the first edit. Afterwards LineBufferCount is pulled
// back to the first changed byte, and len reaches from there to d.
void TCustomLineNetSocket::ScanForLineEnd(int& len) {
  const int count = LineBufferCount;
  const int end = count + len;
  int s = count;
  int d = count;
  // With "ab" buffered and "\bc" new, the backspace sets d and firstChanged to 1 and 'c' lands at
  // 1. The result is count 1 and len 1, giving "ac".
  int firstChanged = count;
  std::vector<char> copy;
  bool copied = false;
  std::string echo;
  auto makeCopy = [&] {
    if (copied) return;
    copied = true;
    // The size is rounded up to a multiple of 256, so a total of 300 gives 512. The s bytes before
    // the first edit are copied unchanged, because until then d equals s.
    copy.resize(static_cast<size_t>(((count + len + 256) / 256) * 256));
    std::memcpy(copy.data(), LineBuffer.data(), static_cast<size_t>(s));
  };
  auto put = [&](char c) {
    if (d >= static_cast<int>(copy.size())) copy.resize(copy.size() + 256);
    copy[static_cast<size_t>(d)] = c;
  };
  while (s < end) {
    const char c = LineBuffer[static_cast<size_t>(s)];
    if (c == '\b') {
      if (LineEcho && d > 0) echo += "\b \b";
      makeCopy();
      if (d > 0) {
        --d;
        firstChanged = std::min(firstChanged, d);
      }
      ++s;
    } else if (c == '\t') {
      makeCopy();
      do {
        if (LineEcho) echo += ' ';
        put(' ');
        ++d;
      } while (d % 8 != 0);
      ++s;
    } else {
      if (LineEcho) echo += c;
      if (copied) put(c);
      ++s;
      ++d;
    }
  }
  if (copied) {
    EnsureLineBuffer(d + 1);
    std::memcpy(LineBuffer.data(), copy.data(), static_cast<size_t>(d));
    LineBuffer[static_cast<size_t>(d)] = 0;
    LineBufferCount = firstChanged;
    len = d - firstChanged;
  }
  // The echo goes out in one piece once the bytes are edited.
  if (!echo.empty()) Send(echo.data(), static_cast<int>(echo.size()));
}

// The base handles the event when line mode is off, LineEnd is empty or SocksState is not Idle.
// Otherwise the pending bytes are appended to the buffer, edited or echoed, and offered as lines.
// A changed LineBufferGeneration means the close released the buffer, and that ends this call.
bool TCustomLineNetSocket::TriggerDataAvailable(uint16_t error) {
  if (!FLineMode || LineEnd.empty() || SocksState != TSocksState::Idle)
    return TCustomSocksNetSocket::TriggerDataAvailable(error);
  TAliveGuard alive(this);
  const uint64_t generation = LineBufferGeneration;
  int n = TCustomSocksNetSocket::GetRcvdCount();
  if (alive.Dead() || generation != LineBufferGeneration) return true;
  if (n < 0) return true;
  if (n == 0) n = 255;
  EnsureLineBuffer(LineBufferCount + n + 1);
  // New bytes are read from the layer below, behind the buffered ones.
  int got = TCustomSocksNetSocket::RecvRaw(LineBuffer.data() + LineBufferCount, n, 0);
  if (got < 0)
    FLastError = winsock::WSAGetLastError();
  else
    FReadCount += got;
  // A failed or empty read still lets bytes buffered earlier be offered.
  if (got <= 0) {
    if (LineBufferCount == 0) return true;
    got = 0;
  }
  std::string echo;
  if (got > 0) {
    if (LineEdit) {
      ScanForLineEnd(got);
      if (alive.Dead() || generation != LineBufferGeneration) return true;
    } else if (LineEcho) {
      echo.assign(LineBuffer.data() + LineBufferCount, static_cast<size_t>(got));
    }
  }
  const bool rescan = LineRescan || LineEnd != LineSearchEnd;
  // A line end may straddle old and new bytes, so with 10 buffered bytes and "\r\n" the search
  // restarts at 8. A changed mode or line end makes the search start from 0.
  const int start = rescan ? 0 : std::max(0, LineBufferCount - static_cast<int>(LineEnd.size()));
  LineBufferCount += got;
  LineBuffer[static_cast<size_t>(LineBufferCount)] = 0;
  if (!echo.empty()) {
    Send(echo.data(), static_cast<int>(echo.size()));
    if (alive.Dead() || generation != LineBufferGeneration) return true;
  }
  // Called again from inside a handler: the running delivery picks the new bytes up.
  if (InLineDelivery) return true;
  DeliverLines(start);
  return true;
}

void TCustomLineNetSocket::OfferLine() {
  TAliveGuard alive(this);
  const uint64_t generation = LineBufferGeneration;
  while (FLineMode && LineLength > 0) {
    const int before = LineLength;
    const bool handled = TCustomSocksNetSocket::TriggerDataAvailable(0);
    if (alive.Dead() || generation != LineBufferGeneration) return;
    // Nobody took the line (no handler, or a handler that read nothing): it is
    // dropped, as unread data is without a handler.
    if (!handled || (FLineMode && LineLength == before)) {
      DropLineFront(LineLength);
      LineLength = 0;
      return;
    }
  }
}

// Each line found is offered through OfferLine. The next search starts at 0, because the taken
// line has left the front. LineEnd is copied on every pass, since a handler may change it. Once
// line mode is off, the rest is offered raw until a pass takes nothing.
void TCustomLineNetSocket::DeliverLines(int start) {
  TAliveGuard alive(this);
  TScopedFlag delivering(InLineDelivery, LifeToken(), true);
  const uint64_t generation = LineBufferGeneration;
  auto gone = [&] { return alive.Dead() || generation != LineBufferGeneration; };
  while (FLineMode && !LineEnd.empty()) {
    const std::string end = LineEnd;
    LineSearchEnd = end;
    LineRescan = false;
    const int endLen = static_cast<int>(end.size());
    int found = -1;
    for (int i = std::max(0, start); i + endLen <= LineBufferCount; ++i) {
      if (std::memcmp(LineBuffer.data() + i, end.data(), static_cast<size_t>(endLen)) == 0) {
        found = i;
        break;
      }
    }
    if (found < 0) {
      // With LineLimit 65536 and 70000 bytes without a line end, the handler gets 70000. The
      // buffer is then emptied unless the handler sets clearData to false.
      if (LineLimit > 0 && LineBufferCount > LineLimit) {
        ClearOnLimit = true;
        TriggerLineLimitExceeded(LineBufferCount, ClearOnLimit);
        if (gone()) return;
        if (ClearOnLimit) {
          LineBufferCount = 0;
          LineLength = 0;
          LineBuffer[0] = 0;
          ClearOnLimit = false;
        }
      }
      return;
    }
    LineLength = found + endLen;
    LineDelivered = true;
    OfferLine();
    if (gone()) return;
    // Line mode switched off in the middle of the line: its unread rest stays at
    // the front, followed by the later bytes, for raw reads.
    if (!FLineMode) LineLength = 0;
    LineBuffer[static_cast<size_t>(LineBufferCount)] = 0;
    start = 0;
  }
  while (!FLineMode && LineBufferCount > 0) {
    const int before = LineBufferCount;
    const bool handled = TCustomSocksNetSocket::TriggerDataAvailable(0);
    if (gone()) return;
    if (!handled || LineBufferCount == before) return;
  }
}

void TCustomLineNetSocket::TriggerSessionClosed(uint16_t error) {
  if (LineBufferSize > 0) {
    TAliveGuard alive(this);
    const uint64_t generation = LineBufferGeneration;
    // What is still buffered is offered line by line, the last bytes as a final
    // line without line end.
    while (FLineMode && !LineEnd.empty() && LineBufferCount > 0 && !ClearOnLimit) {
      const int endLen = static_cast<int>(LineEnd.size());
      int found = -1;
      for (int i = 0; i + endLen <= LineBufferCount; ++i) {
        if (std::memcmp(LineBuffer.data() + i, LineEnd.data(), static_cast<size_t>(endLen)) == 0) {
          found = i;
          break;
        }
      }
      LineLength = found >= 0 ? found + endLen : LineBufferCount;
      const int before = LineBufferCount;
      OfferLine();
      if (alive.Dead()) return;
      // A line that left the buffer no shorter would be offered forever.
      if (generation != LineBufferGeneration || LineBufferCount >= before) break;
    }
    // The buffer is released only if no handler replaced it. The generation bump ends any delivery
    // still running further up the stack.
    if (generation == LineBufferGeneration) {
      LineBuffer.clear();
      LineBuffer.shrink_to_fit();
      LineBufferSize = 0;
      LineBufferCount = 0;
      LineLength = 0;
      ++LineBufferGeneration;
    }
  }
  TCustomSocksNetSocket::TriggerSessionClosed(error);
}

// ============================================================================================
// Synchronous wait
// ============================================================================================

int TCustomSyncNetSocket::WaitUntilReady(bool& doneFlag) {
  // kWaitAbandoned comes back when the application terminates, when a quit was seen or when
  // WaitOneMessage fails, which it also does when this object dies.
  while (!doneFlag) {
    if (ApplicationTerminating() || QuitSeen || platform::QuitSeen()) return kWaitAbandoned;
    if (!WaitOneMessage()) return kWaitAbandoned;
  }
  return 0;
}

int TCustomSyncNetSocket::Synchronize(const std::function<void()>& proc, bool& doneFlag) {
  // The flag is cleared before proc runs, so a completion that proc itself signals ends the wait
  // at once.
  doneFlag = false;
  if (proc) proc();
  return WaitUntilReady(doneFlag);
}

}  // namespace quarrion
