// Arbitrary bytes arriving in pieces at a line-mode socket whose owner reads in
// odd sizes, switches line mode on and off and reads raw now and then, without any
// network. Beyond not crashing or hanging: without line editing, every byte comes
// out exactly once and in order (bytes dropped at the line limit are accounted for
// by their count), and a line is never longer than its line end allows.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "net/NetSocket.h"
#include "platform/MessageQueue.h"

namespace {

using namespace quarrion;

class TFuzzLineSocket : public TNetSocket {
 public:
  std::string wire;

  void Open() { FState = wsConnected; }
  void Arrive(const std::string& bytes) {
    wire += bytes;
    ReceiveLoop(0, ComponentOptions);
  }
  void PeerClosed() { TriggerSessionClosed(0); }
  int Buffered() const { return LineBufferCount; }

 protected:
  int TransportRecv(void* buffer, int len, int) override {
    if (wire.empty()) {
      platform::WSASetLastError(platform::WSAEWOULDBLOCK);
      return -1;
    }
    const int n = std::min<int>(len, static_cast<int>(wire.size()));
    if (n <= 0) return 0;
    std::memcpy(buffer, wire.data(), static_cast<size_t>(n));
    wire.erase(0, static_cast<size_t>(n));
    return n;
  }
  int TransportPending(unsigned long& count) override {
    count = wire.size();
    return 0;
  }
};

// What came out: read bytes, and runs of dropped bytes known only by their count.
struct TOutput {
  std::string bytes;
  std::vector<bool> known;
  void Read(const char* p, int n) {
    bytes.append(p, static_cast<size_t>(n));
    known.insert(known.end(), static_cast<size_t>(n), true);
  }
  void Dropped(int n) {
    bytes.append(static_cast<size_t>(n), '\0');
    known.insert(known.end(), static_cast<size_t>(n), false);
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 4) return 0;
  static const char* const ends[] = {"\r\n", "\n", ";;", "abc"};
  const uint8_t flags = data[0];
  const std::string lineEnd = ends[flags & 3];
  const bool edit = (flags & 4) != 0;
  const bool echo = (flags & 8) != 0;
  const int limit = (flags & 16) ? 8 + data[3] % 32 : 0;
  const bool keepAtLimit = (flags & 32) != 0;
  const size_t piece = 1 + data[1] % 24;
  const uint8_t pattern = data[2];
  const std::string input(reinterpret_cast<const char*>(data) + 4, size - 4);

  TFuzzLineSocket s;
  TOutput out;
  int calls = 0;
  bool closing = false;
  s.LineEnd = lineEnd;
  s.LineEdit = edit;
  s.LineEcho = echo;
  s.LineLimit = limit;
  s.SetLineMode(true);
  s.Open();
  s.OnLineLimitExceeded = [&](TCustomNetSocket*, int length, bool& clear) {
    if (keepAtLimit && length < 4096) {
      clear = false;
    } else if (clear) {
      out.Dropped(length);
    }
  };
  s.OnDataAvailable = [&](TCustomNetSocket*, uint16_t) {
    ++calls;
    const bool lineMode = s.LineMode();
    const int want = 1 + ((pattern >> (calls % 4)) & 7) * 3;
    char buf[64];
    const int n = s.Receive(buf, want);
    if (n > 0) {
      out.Read(buf, n);
      // In line mode a read never runs past the end of the line on offer.
      if (lineMode && !edit && n > 0) {
        const std::string got(buf, static_cast<size_t>(n));
        const size_t at = got.find(lineEnd);
        if (at != std::string::npos && at + lineEnd.size() < got.size()) __builtin_trap();
      }
    }
    if (!closing && ((pattern + calls) % 7) == 0) s.SetLineMode(!s.LineMode());
  };
  for (size_t at = 0; at < input.size(); at += piece) {
    s.Arrive(input.substr(at, piece));
    platform::PumpPending();
    if ((pattern & 0x80) && at % 3 == 0) {
      char buf[5];
      const int n = s.Receive(buf, sizeof(buf));
      if (n > 0) out.Read(buf, n);
    }
  }
  // The peer closes: what is buffered is offered line by line, the rest as a
  // final line, to an owner that now reads it all.
  closing = true;
  s.SetLineMode(true);
  platform::PumpPending();
  s.PeerClosed();
  // Whatever is still on the wire or in the buffer was never offered.
  if (!edit) {
    const size_t produced = out.bytes.size();
    if (produced + s.wire.size() + static_cast<size_t>(s.Buffered()) != input.size()) __builtin_trap();
    for (size_t i = 0; i < produced; ++i)
      if (out.known[i] && out.bytes[i] != input[i]) __builtin_trap();
  }
  return 0;
}
