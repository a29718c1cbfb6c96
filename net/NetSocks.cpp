// The SOCKS 4, 4A and 5 layer of the socket component: Connect through a proxy
// and the negotiation that runs inside the socket's own data events.
#include <algorithm>
#include <cctype>
#include <cstring>
#include <string>
#include <utility>

#include "foundation/AsciiText.h"
#include "net/NetSocket.h"

namespace quarrion {

using namespace platform;

namespace {

// A length byte of a SOCKS 5 message holds at most this.
constexpr size_t kMaxFieldLength = 255;
// The error codes OnSocksError reports (and the connection's close carries).
enum TSocksError : int {
  // Each code goes to OnSocksError and, through SocksFailed, into the connected event and the
  // close as a uint16_t; the largest, 20017, fits in that range.
  kSocksLogicError = 20001,
  kSocksVersionError = 20002,
  kSocksMethodRefused = 20003,
  kSocksServerFailure = 20004,
  kSocksNotAllowed = 20005,
  kSocksNetworkUnreachable = 20006,
  kSocksHostUnreachable = 20007,
  kSocksConnectionRefused = 20008,
  kSocksTtlExpired = 20009,
  kSocksCommandRefused = 20010,
  kSocksAddressTypeRefused = 20011,
  kSocksUnassignedReply = 20012,
  kSocksInternalError = 20013,
  kSocksFieldTooLong = 20014,  // a field that does not fit its one-byte length
  kSocksAuthFailed = 20015,
  kSocksRequestRejected = 20016,
  kSocksTargetUnresolved = 20017,
};

// One row of a refusal table: the reply byte the proxy sent, the error code reported for it and
// its text.
struct TSocksReply {
  int reply;  // the proxy's reply byte
  int error;
  const char* text;
};

// SOCKS 5 refusals of a connect request.
constexpr TSocksReply kSocks5Refusals[] = {
    {1, kSocksServerFailure, "general SOCKS server failure"},
    {2, kSocksNotAllowed, "connection not allowed by ruleset"},
    {3, kSocksNetworkUnreachable, "network unreachable"},
    {4, kSocksHostUnreachable, "host unreachable"},
    {5, kSocksConnectionRefused, "connection refused"},
    {6, kSocksTtlExpired, "time to live expired"},
    {7, kSocksCommandRefused, "command not supported"},
    {8, kSocksAddressTypeRefused, "address type not supported"},
};

// SOCKS 4 refusals (90 grants).
constexpr TSocksReply kSocks4Refusals[] = {
    {91, kSocksRequestRejected, "request rejected or failed"},
    {92, kSocksConnectionRefused, "connection refused"},
    {93, kSocksAuthFailed, "authentification failed"},
};

// The refusal `reply` stands for in `table`, or the one for an unassigned reply.
template <size_t N>
std::pair<int, std::string> Refusal(const TSocksReply (&table)[N], int reply) {
  // A linear search of the table. For example, SOCKS 5 reply byte 9 matches no row and yields
  // {20012, "unassigned error #9"}.
  for (const TSocksReply& r : table)
    if (r.reply == reply) return {r.error, r.text};
  return {kSocksUnassignedReply, "unassigned error #" + std::to_string(reply)};
}

// Writes the port high byte first, as the request format needs. For example, port 80 becomes 0x00
// 0x50 and port 1080 becomes 0x04 0x38.
void AppendPort(std::string& out, int port) {
  out.push_back(static_cast<char>((port >> 8) & 0xFF));
  out.push_back(static_cast<char>(port & 0xFF));
}

// Copies the four bytes as they lie in memory; since the value is already in network order, they
// come out in wire order.
void AppendAddr(std::string& out, uint32_t networkOrder) {
  char bytes[4];
  std::memcpy(bytes, &networkOrder, 4);
  out.append(bytes, 4);
}

}  // namespace

TCustomSocksNetSocket::TCustomSocksNetSocket() {
  ResetSocks();
}

// After this point the SOCKS Trigger methods, which check Destroying, fire nothing while the base
// part is torn down.
TCustomSocksNetSocket::~TCustomSocksNetSocket() {
  MarkDestroying();
}

// Returns to no proxy at level 5 with no exchange and no leftover bytes; SocksUsercode,
// SocksPassword and SocksAuthentication are left as they are.
void TCustomSocksNetSocket::ResetSocks() {
  SocksState = TSocksState::Idle;
  FSocksServer.clear();
  SocksServerAssigned = false;
  FSocksPort.clear();
  SocksPortAssigned = false;
  FSocksLevel = "5";
  SocksReceived = 0;
  SocksLeftover = 0;
  SocksLeftoverPos = 0;
}

// The base reset runs first, then the SOCKS fields.
void TCustomSocksNetSocket::ResetToDefaults() {
  TCustomNetSocket::ResetToDefaults();
  ResetSocks();
}

void TCustomSocksNetSocket::SetSocksServer(std::string_view value) {
  if (FState != wsClosed) {
    RaiseException("Can't change socks server if not closed");
    return;
  }
  // A blank value leaves SocksServerAssigned false, so Connect goes straight to the target.
  FSocksServer = TrimSpace(value);
  SocksServerAssigned = !FSocksServer.empty();
}

void TCustomSocksNetSocket::SetSocksPort(std::string_view value) {
  if (FState != wsClosed) {
    RaiseException("Can't change socks port if not closed");
    return;
  }
  FSocksPort = TrimSpace(value);
  SocksPortAssigned = !FSocksPort.empty();
}

void TCustomSocksNetSocket::SetSocksLevel(std::string_view value) {
  if (FState != wsClosed) {
    RaiseException("Can't change socks level if not closed");
    return;
  }
  if (value != "4" && value != "5" && value != "4A" && value != "4a") {
    RaiseException("Invalid socks level. Must be 4, 4A or 5.");
    return;
  }
  // "4a" is stored as "4A" so the comparisons with "4A" in SocksDoRequest hold; Socks4() is true
  // for both "4" and "4A".
  FSocksLevel = value == "4a" ? std::string("4A") : std::string(value);
}

// Listening is refused only while a proxy server is assigned; otherwise the plain Listen runs.
void TCustomSocksNetSocket::Listen() {
  if (SocksServerAssigned) {
    RaiseException("Listening is not supported thru socks server");
    return;
  }
  TCustomNetSocket::Listen();
}

void TCustomSocksNetSocket::Connect() {
  // A busy socket or one without a target is refused by the plain Connect
  // before anything of the proxy is touched.
  if (!SocksServerAssigned || (SocketHandle != INVALID_SOCKET && FState != wsClosed) || !PortAssigned ||
      !AddrAssigned || !ProtoAssigned) {
    TCustomNetSocket::Connect();
    return;
  }
  // Accepts the name tcp in any letter case, or the number 6.
  if (!(LowerCase(FProtoStr) == "tcp" || TrimSpace(FProtoStr) == "6")) {
    RaiseException("tcp is the only protocol supported thru socks server");
    return;
  }
  TAliveGuard alive(this);
  try {
    // RemoteAddress gets the proxy's port and address, while PortNumber keeps the target's port
    // for the request. For example, SocksPort "1080" and Port "80" give sin_port = htons(1080) and
    // PortNumber 80.
    if (!PortResolved) {
      RemoteAddress.sin_port =
          winsock::htons(static_cast<uint16_t>(NetSocketResolvePort(FSocksPort, FProtoStr) & 0xFFFF));
      PortNumber = NetSocketResolvePort(FPortStr, FProtoStr) & 0xFFFF;
      PortResolved = true;
    }
    // Only the proxy is resolved here; the target's name travels in the request, or is resolved in
    // SocksDoRequest for level 4.
    if (!AddrResolved) {
      RemoteAddress.sin_addr.s_addr = NetSocketResolveHost(FSocksServer);
      AddrResolved = true;
    }
  } catch (const std::exception& e) {
    ConnectTargetFailed(e, alive);
    return;
  }
  // Setting MethodReply before the plain Connect makes the connect notification take the SOCKS
  // path in TriggerSessionConnectedLayer. The counters are cleared so nothing from an earlier
  // session is served as leftover.
  SocksState = TSocksState::MethodReply;
  SocksReceived = 0;
  SocksLeftover = 0;
  SocksLeftoverPos = 0;
  TCustomNetSocket::Connect();
}

void TCustomSocksNetSocket::TriggerSocksConnected(uint16_t errCode) {
  if (OnSocksConnected && !Destroying()) OnSocksConnected(this, errCode);
}

void TCustomSocksNetSocket::TriggerSocksError(int error, const std::string& msg) {
  if (OnSocksError && !Destroying()) OnSocksError(this, error, msg);
}

void TCustomSocksNetSocket::TriggerSocksAuthState(TSocksAuthState state) {
  if (OnSocksAuthState && !Destroying()) OnSocksAuthState(this, state);
}

// Only ESocketException is caught here; any other exception leaves the method.
void TCustomSocksNetSocket::SocksSend(const std::string& bytes) {
  try {
    Send(bytes.data(), static_cast<int>(bytes.size()));
  } catch (const ESocketException&) {
    // A failed send shows up as the connection's close.
  }
}

// In MethodReply the completed connection is the one to the proxy. OnSocksConnected runs first; if
// its handler deleted, closed or reconnected the socket, nothing more is done. A failed connection
// goes to the owner's connected event. SOCKS 4 sends its request at once; SOCKS 5 sends the
// greeting 05 01 and method 0 or 2, and stays in MethodReply.
void TCustomSocksNetSocket::TriggerSessionConnectedLayer(uint16_t error) {
  if (SocksState != TSocksState::MethodReply) {
    TCustomNetSocket::TriggerSessionConnectedLayer(error);
    return;
  }
  TAliveGuard alive(this);
  const SOCKET handle = SocketHandle;
  TriggerSocksConnected(error);
  if (alive.Dead() || SocketHandle != handle) return;
  if (error != 0) {
    TCustomNetSocket::TriggerSessionConnectedLayer(error);
    return;
  }
  if (Socks4()) {
    SocksDoRequest();
    return;
  }
  SocksAuthMethod = SocksAuthentication == socksAuthenticateUsercode ? 2 : 0;
  SocksSend(std::string{'\x05', '\x01', static_cast<char>(SocksAuthMethod)});
}

// The request is version 1, then length and user name, then length and password. For example, user
// "bob" and password "pw" give 01 03 b o b 02 p w.
void TCustomSocksNetSocket::SocksDoAuthenticate() {
  TAliveGuard alive(this);
  SocksState = TSocksState::AuthReply;
  TriggerSocksAuthState(socksAuthStart);
  if (alive.Dead()) return;
  // The lengths travel in one byte each: longer values are refused, never cut.
  if (SocksUsercode.size() > kMaxFieldLength || SocksPassword.size() > kMaxFieldLength) {
    SocksFailed(kSocksFieldTooLong, "user name or password longer than 255 bytes");
    return;
  }
  std::string request;
  request.push_back('\x01');
  request.push_back(static_cast<char>(SocksUsercode.size()));
  request += SocksUsercode;
  request.push_back(static_cast<char>(SocksPassword.size()));
  request += SocksPassword;
  SocksSend(request);
}

void TCustomSocksNetSocket::SocksDoRequest() {
  TAliveGuard alive(this);
  SocksState = TSocksState::ConnectReply;
  std::string request;
  if (Socks4()) {
    request = {'\x04', '\x01'};
    AppendPort(request, PortNumber);
    if (FSocksLevel == "4A") {
      AppendAddr(request, winsock::inet_addr("0.0.0.1"));
    } else {
      uint32_t addr = 0;
      try {
        addr = NetSocketResolveHost(FAddrStr);
      } catch (const std::exception& e) {
        // The message names the kind of exception, then its text. The close carries
        // kSocksTargetUnresolved without the owner's connected event that SocksFailed would fire.
        const std::string msg =
            std::string(dynamic_cast<const ESocketException*>(&e) ? "ESocketException" : "Exception") + " " +
            e.what();
        TriggerSocksError(kSocksTargetUnresolved, msg);
        if (alive.Dead()) return;
        CloseHandleAndNotify(true, kSocksTargetUnresolved);
        return;
      }
      AppendAddr(request, addr);
    }
    request += SocksUsercode;
    request.push_back('\0');
    if (FSocksLevel == "4A") {
      request += FAddrStr;
      request.push_back('\0');
    }
  } else {
    if (FAddrStr.size() > kMaxFieldLength) {
      SocksFailed(kSocksFieldTooLong, "host name longer than 255 bytes");
      return;
    }
    // The target always travels as a domain name, even a dotted one.
    request = {'\x05', '\x01', '\x00', '\x03'};
    request.push_back(static_cast<char>(FAddrStr.size()));
    request += FAddrStr;
    AppendPort(request, PortNumber);
  }
  SocksSend(request);
}

// Runs in this order: OnSocksError, then back to Idle, then the owner's connected event with the
// error, then a close carrying the same code. A step is skipped once a handler has deleted the
// socket or replaced its handle.
void TCustomSocksNetSocket::SocksFailed(int error, const std::string& msg) {
  TAliveGuard alive(this);
  const SOCKET handle = SocketHandle;
  TriggerSocksError(error, msg);
  if (alive.Dead()) return;
  SocksState = TSocksState::Idle;
  if (SocketHandle != handle) return;
  TCustomNetSocket::TriggerSessionConnectedLayer(static_cast<uint16_t>(error));
  if (alive.Dead() || SocketHandle != handle) return;
  CloseHandleAndNotify(true, static_cast<uint16_t>(error));
}

// Example: a SOCKS 5 IPv4 grant is 10 bytes; if 25 bytes were read, 15 leftover bytes start at
// offset 10. After the owner's connected event, a data event fires when leftover bytes exist or
// the transport has bytes waiting, so the owner reads them without waiting for another
// notification.
void TCustomSocksNetSocket::SocksGranted(int replyLength) {
  TAliveGuard alive(this);
  const SOCKET handle = SocketHandle;
  SocksState = TSocksState::Idle;
  // What came with the reply belongs to the target's stream: it is set aside
  // before the owner hears of the connection, so its first read finds it.
  SocksLeftover = std::max(0, SocksReceived - replyLength);
  SocksLeftoverPos = replyLength;
  SocksReceived = 0;
  TCustomNetSocket::TriggerSessionConnectedLayer(0);
  if (alive.Dead() || SocketHandle != handle) return;
  unsigned long pending = 0;
  if (SocksLeftover == 0 && (TransportPending(pending) != 0 || pending == 0)) return;
  TriggerDataAvailable(0);
}

// The buffer is filled up to the limit at most. For example, SOCKS 4 with limit 8 and 3 bytes held
// reads at most 5 more, so the target's bytes past the 8-byte reply stay in the socket. A result
// of 0 or less adds nothing.
void TCustomSocksNetSocket::SocksReadReply(int limit) {
  const int room = std::min(limit, kSocksBufferSize) - SocksReceived;
  if (room <= 0) return;
  const int n = Receive(SocksBuffer + SocksReceived, room);
  if (n > 0) SocksReceived += n;
}

// Outside Idle the event feeds the negotiation and never reaches the owner; a receive error ends
// it with that error as the code.
bool TCustomSocksNetSocket::TriggerDataAvailable(uint16_t error) {
  if (SocksState == TSocksState::Idle) return TCustomNetSocket::TriggerDataAvailable(error);
  if (error != 0) {
    SocksFailed(error, "data receive error");
    return false;
  }
  switch (SocksState) {
    case TSocksState::MethodReply:
      SocksMethodReply();
      return true;
    case TSocksState::AuthReply:
      SocksAuthReply();
      return true;
    case TSocksState::ConnectReply:
      if (Socks4())
        Socks4ConnectReply();
      else
        Socks5ConnectReply();
      return true;
    case TSocksState::Idle:
      break;
  }
  SocksFailed(kSocksInternalError, "internal error");
  return false;
}

// SOCKS 4 never gets a method reply, so data in this state is a logic error there. SOCKS 5 waits
// for two bytes, version 5 and the chosen method: 0 goes to the request, and is reported as auth
// not required when user and password were offered; 2 goes to authentication; any other byte is
// refused.
void TCustomSocksNetSocket::SocksMethodReply() {
  SocksReadReply(kSocksBufferSize);
  if (Socks4()) {
    SocksFailed(kSocksLogicError, "TNetSocket logic error");
    return;
  }
  if (SocksReceived < 2) return;
  SocksReceived = 0;
  if (SocksBuffer[0] != 5) {
    SocksFailed(kSocksVersionError, "socks version error");
    return;
  }
  if (SocksBuffer[1] == 0) {
    if (SocksAuthMethod != 0) {
      TAliveGuard alive(this);
      const SOCKET handle = SocketHandle;
      TriggerSocksAuthState(socksAuthNotRequired);
      if (alive.Dead() || SocketHandle != handle) return;
    }
    SocksDoRequest();
  } else if (SocksBuffer[1] == 2) {
    SocksDoAuthenticate();
  } else {
    SocksFailed(kSocksMethodRefused, "authentification method not acceptable");
  }
}

// The version byte is checked as soon as it arrives. The reply must be exactly two bytes, and
// status 0 means the credentials were accepted.
void TCustomSocksNetSocket::SocksAuthReply() {
  SocksReadReply(kSocksBufferSize);
  if (SocksReceived >= 1 && SocksBuffer[0] != 1) {
    SocksFailed(kSocksVersionError, "socks version error");
    return;
  }
  if (SocksReceived < 2) return;
  if (SocksReceived > 2) {
    SocksFailed(kSocksLogicError, "too much data availaible");
    return;
  }
  if (SocksBuffer[1] != 0) {
    SocksFailed(kSocksAuthFailed, "socks authentication failed");
    return;
  }
  SocksReceived = 0;
  TAliveGuard alive(this);
  const SOCKET handle = SocketHandle;
  TriggerSocksAuthState(socksAuthSuccess);
  if (alive.Dead() || SocketHandle != handle) return;
  SocksDoRequest();
}

// The SOCKS 4 reply is always 8 bytes: version byte 0, then 90 for a grant or a refusal code.
void TCustomSocksNetSocket::Socks4ConnectReply() {
  SocksReadReply(8);
  if (SocksReceived < 8) return;
  SocksReceived = 0;
  if (SocksBuffer[0] != 0) {
    SocksFailed(kSocksVersionError, "socks version error");
    return;
  }
  if (SocksBuffer[1] == 90) {
    SocksGranted(8);
    return;
  }
  const auto [code, text] = Refusal(kSocks4Refusals, SocksBuffer[1]);
  SocksFailed(code, text);
}

// The version and reply bytes are judged as soon as they arrive, so a refusal is reported without
// waiting for the bound address.
void TCustomSocksNetSocket::Socks5ConnectReply() {
  SocksReadReply(kSocksBufferSize);
  if (SocksReceived >= 1 && SocksBuffer[0] != 5) {
    SocksFailed(kSocksVersionError, "socks version error");
    return;
  }
  if (SocksReceived >= 2 && SocksBuffer[1] != 0) {
    const auto [code, text] = Refusal(kSocks5Refusals, SocksBuffer[1]);
    SocksFailed(code, text);
    return;
  }
  if (SocksReceived < 5) return;
  const int type = SocksBuffer[3];
  // Bound address: IPv4 (4 bytes), a name (length byte + name) or IPv6 (16 bytes).
  const int length = type == 1 ? 10 : type == 3 ? 7 + SocksBuffer[4] : type == 4 ? 22 : 5;
  if (SocksReceived < length) return;
  if (type != 1 && type != 3 && type != 4) {
    SocksFailed(kSocksAddressTypeRefused, "address type not supported");
    return;
  }
  SocksGranted(length);
}

// A close during AuthReply means the proxy ended the connection after the credentials, so
// socksAuthFailure is reported before the close event.
void TCustomSocksNetSocket::TriggerSessionClosed(uint16_t error) {
  if (SocksState == TSocksState::AuthReply) {
    TAliveGuard alive(this);
    TriggerSocksAuthState(socksAuthFailure);
    if (alive.Dead()) return;
  }
  TCustomNetSocket::TriggerSessionClosed(error);
}

// While leftover bytes remain, only they are counted; the transport's bytes are counted once they
// are drained.
int TCustomSocksNetSocket::GetRcvdCount() {
  if (SocksLeftover > 0) return SocksLeftover;
  return TCustomNetSocket::GetRcvdCount();
}

// Leftover bytes are served alone, never mixed with the transport's in one call. RecvProgress
// grows so the receive loop sees progress.
int TCustomSocksNetSocket::RecvRaw(void* buffer, int len, int flags) {
  if (SocksLeftover > 0) {
    const int n = std::min(len, SocksLeftover);
    if (n <= 0) return 0;
    std::memcpy(buffer, SocksBuffer + SocksLeftoverPos, static_cast<size_t>(n));
    SocksLeftoverPos += n;
    SocksLeftover -= n;
    RecvProgress += static_cast<uint64_t>(n);
    return n;
  }
  return TCustomNetSocket::RecvRaw(buffer, len, flags);
}

}  // namespace quarrion
