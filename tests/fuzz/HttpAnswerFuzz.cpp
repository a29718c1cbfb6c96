// Arbitrary bytes as the answer to a GET or HEAD, handed to the program HTTP
// client in pieces whose sizes come from the input, as the socket would hand
// them over. Beyond not crashing or overrunning the receive buffer: the held
// data never exceeds the buffer, the document never holds more bytes than
// arrived, and a request the client refused ends with one of its own codes.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "net/uHttpClient.h"
#include "platform/MessageQueue.h"

namespace {

class TFeedClient : public quarrion::THttpClient {
 public:
  void Begin(bool head) {
    FollowRelocation = false;  // a relocation would start a lookup
    TimeoutMs = 0;
    RequestType = head ? quarrion::httpHEAD : quarrion::httpGET;
    PrepareRequest();
    State = quarrion::httpWaitingHeader;
    NextHandler = TNextHandler::Header;
    ReceiveLen = 0;
  }
  // Like the socket's data event: at most what fits after the held bytes.
  size_t Feed(const uint8_t* data, size_t size) {
    if (ReceiveLen >= kMaxReceiveData) {
      FailRequest(quarrion::kHttpStatusBadAnswer, "Answer header line too long");
      return size;
    }
    const size_t take = std::min(size, static_cast<size_t>(kMaxReceiveData - ReceiveLen));
    std::memcpy(ReceiveBuffer + ReceiveLen, data, take);
    AcceptReceived(static_cast<int>(take));
    return take;
  }
  bool HasFailed() const { return Failed; }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  const bool head = (data[0] & 1) != 0;
  const size_t piece = 1 + data[1] % 64 * (data[0] & 0x80 ? 200 : 1);
  data += 2;
  size -= 2;
  {
    TFeedClient client;
    uint64_t body = 0;
    client.OnDocData = [&](quarrion::THttpSession*, const void*, int len) {
      if (len < 0) __builtin_trap();
      body += static_cast<uint64_t>(len);
    };
    client.Begin(head);
    size_t at = 0;
    while (at < size) {
      at += client.Feed(data + at, std::min(piece, size - at));
      if (client.ReceiveLen < 0 || client.ReceiveLen > quarrion::THttpSession::kMaxReceiveData)
        __builtin_trap();
      if (client.State == quarrion::httpReady || client.HasFailed()) break;
    }
    if (body > size) __builtin_trap();
    if (head && body != 0) __builtin_trap();
    if (client.ContentLength64 < -1) __builtin_trap();
    if (client.HasFailed() && client.StatusCode < 1000) __builtin_trap();
    platform::PumpPending();
  }
  platform::PumpPending();
  return 0;
}
