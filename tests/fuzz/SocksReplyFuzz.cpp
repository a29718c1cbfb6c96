// Arbitrary bytes as a SOCKS proxy's replies, fed to the socket's negotiation in
// pieces without any network. Beyond not crashing or hanging: the negotiation ends
// at most once, and after a grant the owner reads exactly the bytes that followed
// the reply, in order, with nothing lost or repeated.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

#include "net/NetSocket.h"
#include "platform/MessageQueue.h"

namespace {

using namespace quarrion;

// A socket whose connection is a string: what "arrives" is appended to it and
// the receive paths take from its front.
class TFuzzSocket : public TNetSocket {
 public:
  std::string wire;

  void StartNegotiation(const std::string& level, bool authenticate) {
    SetAddr("10.1.2.3");
    SetPort("8080");
    SetSocksServer("127.0.0.1");
    SetSocksPort("1080");
    SetSocksLevel(level);
    SocksAuthentication = authenticate ? socksAuthenticateUsercode : socksNoAuthentication;
    SocksUsercode = "user";
    SocksPassword = "password";
    PortNumber = 8080;
    SocksState = TSocksState::MethodReply;
    FState = wsConnected;
    TriggerSessionConnectedLayer(0);
  }
  void Arrive(const std::string& bytes) {
    wire += bytes;
    ReceiveLoop(0, ComponentOptions);
  }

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

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  static const char* const levels[] = {"4", "4A", "5", "5"};
  const std::string level = levels[data[0] & 3];
  const bool authenticate = (data[0] & 4) != 0;
  const size_t piece = 1 + data[1] % 16;
  const std::string input(reinterpret_cast<const char*>(data) + 2, size - 2);

  TFuzzSocket s;
  int connectedEvents = 0;
  int grants = 0;
  std::string owner;
  s.OnSessionConnected = [&](TCustomNetSocket*, uint16_t e) {
    ++connectedEvents;
    if (e == 0) ++grants;
  };
  s.OnDataAvailable = [&](TCustomNetSocket* sender, uint16_t) {
    char buf[97];
    const int n = sender->Receive(buf, sizeof(buf));
    if (n > 0) owner.append(buf, static_cast<size_t>(n));
  };
  s.StartNegotiation(level, authenticate);
  for (size_t at = 0; at < input.size() && s.State() == wsConnected; at += piece) {
    s.Arrive(input.substr(at, piece));
    platform::PumpPending();
  }
  if (connectedEvents > 1) __builtin_trap();
  if (grants == 1) {
    // Everything after the reply reached the owner or still waits on the wire,
    // in order: together they are the tail of what arrived.
    const size_t fedSoFar = std::min(input.size(), ((input.size() + piece - 1) / piece) * piece);
    const std::string tail = owner + s.wire;
    if (tail.size() > fedSoFar) __builtin_trap();
    if (input.compare(fedSoFar - tail.size(), tail.size(), tail) != 0) __builtin_trap();
  }
  return 0;
}
