// The socket core: hidden window and notifications, state machine, closing,
// error reports, the send queue and receive paths, addressing and lookups, and
// opening (connect, listen, accept, adopt).
#include "net/NetSocket.h"

#include <algorithm>
#include <cctype>
#include <climits>
#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "foundation/AsciiText.h"

namespace quarrion {

using namespace platform;

namespace {

// How long one step of a blocking wait may sleep before it looks again at the
// quit and termination flags.
constexpr int kWaitSliceMs = 100;
// The size WinSock is told the host entry buffer has.
constexpr int kHostEntryBufferSize = 1025;

// Clears a flag on the way out unless its object has gone meanwhile.
class TFlagScope {
 public:
  // The flag is always set here. The destructor clears it only while the life token has not
  // expired, because an expired token means the object holding the flag is being destroyed.
  TFlagScope(bool& flag, std::weak_ptr<const char> life) : Flag_(flag), Life_(std::move(life)) {
    Flag_ = true;
  }
  ~TFlagScope() {
    if (!Life_.expired()) Flag_ = false;
  }
  TFlagScope(const TFlagScope&) = delete;
  TFlagScope& operator=(const TFlagScope&) = delete;

 private:
  bool& Flag_;
  std::weak_ptr<const char> Life_;
};

}  // namespace

// ============================================================================================
// Plain functions
// ============================================================================================

std::string WinsockErrorText(int code) {
  // Maps a WinSock error code to its text. Any code not listed, including a negative one, gives
  // "Not a WinSock error".
  switch (code) {
    case 0:
      return "No Error";
    case 10004:
      return "Interrupted system call";
    case 10009:
      return "Bad file number";
    case 10013:
      return "Permission denied";
    case 10014:
      return "Bad address";
    case 10022:
      return "Invalid argument";
    case 10024:
      return "Too many open files";
    case 10035:
      return "Operation would block";
    case 10036:
      return "Operation now in progress";
    case 10037:
      return "Operation already in progress";
    case 10038:
      return "Socket operation on non-socket";
    case 10039:
      return "Destination address required";
    case 10040:
      return "Message too long";
    case 10041:
      return "Protocol wrong type for socket";
    case 10042:
      return "Protocol not available";
    case 10043:
      return "Protocol not supported";
    case 10044:
      return "Socket type not supported";
    case 10045:
      return "Operation not supported on socket";
    case 10046:
      return "Protocol family not supported";
    case 10047:
      return "Address family not supported by protocol family";
    case 10048:
      return "Address already in use";
    case 10049:
      return "Address not available";
    case 10050:
      return "Network is down";
    case 10051:
      return "Network is unreachable";
    case 10052:
      return "Network dropped connection on reset";
    case 10053:
      return "Connection aborted";
    case 10054:
      return "Connection reset by peer";
    case 10055:
      return "No buffer space available";
    case 10056:
      return "Socket is already connected";
    case 10057:
      return "Socket is not connected";
    case 10058:
      return "Can't send after socket shutdown";
    case 10059:
      return "Too many references: can't splice";
    case 10060:
      return "Connection timed out";
    case 10061:
      return "Connection refused";
    case 10062:
      return "Too many levels of symbolic links";
    case 10063:
      return "File name too long";
    case 10064:
      return "Host is down";
    case 10065:
      return "No route to host";
    case 10066:
      return "Directory not empty";
    case 10067:
      return "Too many processes";
    case 10068:
      return "Too many users";
    case 10069:
      return "Disc quota exceeded";
    case 10070:
      return "Stale NFS file handle";
    case 10071:
      return "Too many levels of remote in path";
    case 10091:
      return "Network sub-system is unusable";
    case 10092:
      return "WinSock DLL cannot support this application";
    case 10093:
      return "WinSock not initialized";
    case 11001:
      return "Host not found";
    case 11002:
      return "Non-authoritative host not found";
    case 11003:
      return "Non-recoverable error";
    case 11004:
      return "No Data";
    default:
      return "Not a WinSock error";
  }
}

std::string GetLocalHostName() {
  // The buffer holds 64 bytes. The last one is forced to 0, so a name that fills the buffer
  // without a terminator still ends there, at 63 characters at most. A failed call throws instead
  // of going through an OnError handler.
  char name[64] = {};
  if (LockedGetHostName(name, sizeof(name)) != 0) throw ESocketException("Winsock.GetHostName failed");
  name[sizeof(name) - 1] = '\0';
  return name;
}

bool IsDigit(char c) {
  return c >= '0' && c <= '9';
}

// Skips leading blanks only, then reads digits up to the first other byte, with no sign: "  42x"
// gives 42, while "-5" and "" give 0.
int atoi(std::string_view s) {
  size_t i = 0;
  while (i < s.size() && s[i] == ' ') ++i;
  long long value = 0;
  for (; i < s.size() && IsDigit(s[i]); ++i) {
    value = value * 10 + (s[i] - '0');
    if (value > INT_MAX) value = INT_MAX;  // a long run of digits saturates instead of overflowing
  }
  return static_cast<int>(value);
}

bool IsDottedIPv4(std::string_view s) {
  size_t i = 0;
  const size_t n = s.size();
  while (i < n && s[i] == ' ') ++i;
  if (i < n && s[i] == '.') return false;
  int dots = 0;
  int part = 0;  // saturates at 256: only "below 256" matters, and long digit runs must not overflow
  while (i < n) {
    const char c = s[i];
    if (IsDigit(c)) {
      part = std::min(part * 10 + (c - '0'), 256);
      ++i;
    } else if (c == '.') {
      if (++dots > 3 || part >= 256) return false;
      ++i;
      if (i >= n || !IsDigit(s[i])) return false;
      part = 0;
    } else {
      while (i < n && s[i] == ' ') ++i;
      if (i >= n) break;
      return false;
    }
  }
  return dots == 3 && part < 256;
}

// Returns the address in network byte order, as inet_addr and the host entry give it. inet_addr
// answers INADDR_NONE both for a bad address and for the broadcast address, so only the literal
// broadcast text is let through. Any failure throws ESocketException.
uint32_t NetSocketResolveHost(std::string_view hostText) {
  if (hostText.empty() || hostText.size() > 256)
    throw ESocketException("NetSocketResolveHost: '" + std::string(hostText) + "' Invalid Hostname.");
  const std::string host(TrimSpace(hostText));
  // Blanks alone would otherwise ask for this host's own address.
  if (host.empty())
    throw ESocketException("NetSocketResolveHost: '" + std::string(hostText) + "' Invalid Hostname.");
  if (IsDottedIPv4(host)) {
    const in_addr_t addr = winsock::inet_addr(host.c_str());
    if (addr == INADDR_NONE) {
      if (host == "255.255.255.255") return INADDR_NONE;
      throw ESocketException("NetSocketResolveHost: '" + host + "' Invalid IP address.");
    }
    return addr;
  }
  const HOSTENT* entry = winsock::gethostbyname(host.c_str());
  if (entry == nullptr || entry->h_addr_list.empty()) {
    char text[400];
    std::snprintf(text, sizeof(text), "NetSocketResolveHost: Cannot convert host address '%s', Error #%d",
                  host.c_str(), winsock::WSAGetLastError());
    throw ESocketException(text);
  }
  // A name with several addresses yields its first one.
  return entry->h_addr_list.front().s_addr;
}

// Text that starts with a digit is read by atoi with no range check, so the connect and listen
// paths mask the result to 16 bits. Other text is looked up as a service name, and its port is
// returned in host byte order.
int NetSocketResolvePort(std::string_view port, std::string_view proto) {
  if (port.empty() || port.size() >= 32) throw ESocketException("NetSocketResolvePort: Invalid Port.");
  // An empty protocol is allowed (any protocol); only an overlong one is refused.
  if (proto.size() >= 32) throw ESocketException("NetSocketResolvePort: Invalid Proto.");
  if (IsDigit(port[0])) return atoi(port);
  const std::string name(TrimSpace(port));
  const std::string protoName(TrimSpace(proto));
  const SERVENT* entry =
      winsock::getservbyname(name.c_str(), protoName.empty() ? nullptr : protoName.c_str());
  if (entry == nullptr) {
    char text[200];
    std::snprintf(text, sizeof(text), "NetSocketResolvePort: Cannot convert port '%s', Error #%d",
                  std::string(port).c_str(), winsock::WSAGetLastError());
    throw ESocketException(text);
  }
  return winsock::ntohs(entry->s_port);
}

// "tcp", "udp" and "raw" are known without a lookup, in any letter case, once blanks are trimmed.
// Other names go to the protocol database. Text that starts with a digit is taken as the number
// itself.
int NetSocketResolveProto(std::string_view proto) {
  if (proto.empty() || proto.size() >= 32) throw ESocketException("NetSocketResolveProto: Invalid Protocol.");
  if (IsDigit(proto[0])) return atoi(proto);
  const std::string name = LowerCase(TrimSpace(proto));
  if (name == "tcp") return IPPROTO_TCP;
  if (name == "udp") return IPPROTO_UDP;
  if (name == "raw") return IPPROTO_RAW;
  const PROTOENT* entry = winsock::getprotobyname(name.c_str());
  if (entry == nullptr) {
    char text[200];
    std::snprintf(text, sizeof(text), "NetSocketResolveProto: Cannot convert protocol '%s', Error #%d",
                  name.c_str(), winsock::WSAGetLastError());
    throw ESocketException(text);
  }
  return entry->p_proto;
}

WNDPROC AllocateObjectWindowProc(TWndMethod method) {
  // A missing method leaves every message to the default window procedure. Otherwise the method
  // sees the message, and its Result is returned.
  return [method = std::move(method)](HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam) -> LRESULT {
    if (!method) return DefWindowProc(hwnd, msg, wParam, lParam);
    TMessage m{msg, wParam, lParam, 0};
    method(m);
    return m.Result;
  };
}

void FreeObjectWindowProc(WNDPROC& proc) {
  proc = nullptr;
}

// ============================================================================================
// Construction and destruction
// ============================================================================================

TCustomNetSocket::TCustomNetSocket() {
  // The window comes first, because every notification and deferred step is posted to it. The
  // qualified ResetToDefaults call runs this class's version. The Winsock user count taken here is
  // given back by the destructor.
  CreateHiddenWindow();
  SendBlockSize = 1460;
  MultiCastIpTTL = 1;
  ListenBacklog = 5;
  TCustomNetSocket::ResetToDefaults();
  IncWinsockUsers();
}

// Marking first silences every trigger. The lookup and the connection are then ended, with their
// exceptions swallowed so that none leaves the destructor, and the last user unloads Winsock. The
// window goes only after the close, and its class is unregistered when no user is left.
TCustomNetSocket::~TCustomNetSocket() {
  MarkDestroying();
  try {
    CancelDnsLookup();
  } catch (...) {
  }
  try {
    if (FState != wsClosed || SocketHandle != INVALID_SOCKET) Close();
  } catch (...) {
  }
  {
    std::lock_guard<std::recursive_mutex> lock(WinsockLock());
    DecWinsockUsers();
    if (WinsockUsers() < 1) UnloadWinsock();
  }
  SendQueue.clear();
  FDnsResultList.clear();
  DestroyHiddenWindow();
  {
    std::lock_guard<std::recursive_mutex> lock(WinsockLock());
    if (WinsockUsers() < 1) {
      std::lock_guard<std::mutex> classLock(WindowClassLock());
      UnregisterSocketWindowClass();
    }
  }
}

// Resetting FLife expires the weak life tokens handed out, so the flag scopes stop writing into
// the object.
void TCustomNetSocket::MarkDestroying() {
  FDestroying = true;
  FLife.reset();
}

std::string TCustomNetSocket::Format(const char* fmt, ...) {
  // The result is cut at 1023 characters.
  char text[1024];
  va_list args;
  va_start(args, fmt);
  std::vsnprintf(text, sizeof(text), fmt, args);
  va_end(args);
  return text;
}

// ============================================================================================
// Hidden window and message dispatch
// ============================================================================================

void TCustomNetSocket::CreateHiddenWindow() {
  {
    std::lock_guard<std::mutex> lock(WindowClassLock());
    RegisterSocketWindowClass();
  }
  // The window reaches its object through a slot that is emptied before the
  // object goes away, so a late message finds nothing instead of a dead object.
  WindowSlot = std::make_shared<TCustomNetSocket*>(this);
  std::shared_ptr<TCustomNetSocket*> slot = WindowSlot;
  HiddenWindow = CreateWindow([slot](HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam) -> LRESULT {
    TCustomNetSocket* socket = *slot;
    if (socket == nullptr) return DefWindowProc(hwnd, msg, wParam, lParam);
    TMessage m{msg, wParam, lParam, 0};
    socket->WndProc(m);
    return m.Result;
  });
  // A window that cannot be made is reported through RaiseException; with an OnError handler, the
  // constructor goes on without a window.
  if (HiddenWindow == 0) RaiseException("Cannot create a hidden window for TNetSocket");
}

void TCustomNetSocket::DestroyHiddenWindow() {
  // The slot is emptied before the window is destroyed, so any message dispatched during or after
  // DestroyWindow reaches only the default procedure. HiddenWindow keeps its value when
  // DestroyWindow fails.
  if (WindowSlot) *WindowSlot = nullptr;
  if (HiddenWindow != 0 && DestroyWindow(HiddenWindow)) HiddenWindow = 0;
}

// No exception from a handler leaves the window procedure. Standard exceptions and any other kind
// go to HandleEventException, unless the handler destroyed the object.
void TCustomNetSocket::GuardedDispatch(const std::function<void()>& fn) {
  TAliveGuard alive(this);
  try {
    fn();
  } catch (const std::exception& e) {
    if (!alive.Dead()) HandleEventException(e);
  } catch (...) {
    if (!alive.Dead()) HandleEventException(ESocketException("Unknown exception in NetSocket"));
  }
}

// Each socket message runs under GuardedDispatch; any other message gets default handling and its
// result.
void TCustomNetSocket::WndProc(TMessage& msg) {
  switch (msg.Msg) {
    case WM_SOCKET_EVENT:
      GuardedDispatch([&] { WMSocketEvent(msg); });
      break;
    case WM_HOST_BY_NAME_DONE:
      GuardedDispatch([&] { WMLookupByNameDone(msg); });
      break;
    case WM_HOST_BY_ADDR_DONE:
      GuardedDispatch([&] { WMLookupByAddrDone(msg); });
      break;
    case WM_SOCKET_CLOSE_LATER:
      GuardedDispatch([&] { Close(); });
      break;
    case WM_SOCKET_FREE_LATER:
      // Nothing of this object may be touched after this line.
      delete this;
      return;
    case WM_SOCKET_TEST_EXCEPTION:
      GuardedDispatch([] { throw ESocketException("Test exception in NetSocket"); });
      break;
    default:
      msg.Result = DefWindowProc(HiddenWindow, msg.Msg, msg.WParam, msg.LParam);
      break;
  }
}

void TCustomNetSocket::WMSocketEvent(TMessage& msg) {
  // The events and error come packed in LParam, and the handle comes in WParam. Within one notice
  // the bits run in the order connect, read, write, accept, close, so data read before the close
  // is delivered ahead of the closed event.
  const uint16_t events = WSAGETSELECTEVENT(msg.LParam);
  const uint16_t error = WSAGETSELECTERROR(msg.LParam);
  if (msg.WParam == INVALID_SOCKET) {
    // The deferred report of an opening that failed before any handle existed.
    if (!OpenFailurePending || SocketHandle != INVALID_SOCKET || FState != wsClosed) return;
    OpenFailurePending = false;
    if (!(events & FD_CONNECT)) return;
    TAliveGuard alive(this);
    // The owner sees the connected event carrying the error, then the closed event, and the socket
    // then returns to its defaults. Each step runs only while nothing has reopened the socket.
    TriggerSessionConnectedLayer(error);
    if (alive.Dead() || SocketHandle != INVALID_SOCKET) return;
    TriggerSessionClosed(0);
    if (alive.Dead() || SocketHandle != INVALID_SOCKET || FState != wsClosed) return;
    ResetToDefaults();
    return;
  }
  // A notice about an earlier handle, or one that arrives after Pause, is ignored.
  if (msg.WParam != SocketHandle || NotificationsPaused) return;
  const SOCKET handle = SocketHandle;
  TAliveGuard alive(this);
  // Each bit runs only while the socket still is the one the notice was about.
  auto still = [&] { return !alive.Dead() && SocketHandle == handle; };
  if (events & FD_CONNECT) {
    HandleConnectNotification(error);
    if (!still()) return;
  }
  if (events & FD_READ) {
    HandleReadNotification(error);
    if (!still()) return;
  }
  if (events & FD_WRITE) {
    HandleWriteNotification(error);
    if (!still()) return;
  }
  if (events & FD_ACCEPT) {
    HandleAcceptNotification(error);
    if (!still()) return;
  }
  if (events & FD_CLOSE) HandleCloseNotification(error);
}

void TCustomNetSocket::HandleConnectNotification(uint16_t error) {
  // A read notice that arrived first has already reported the connection, so a later connect
  // notice adds nothing.
  if (FState == wsConnected) return;
  TAliveGuard alive(this);
  const SOCKET handle = SocketHandle;
  ChangeState(wsConnected);
  if (alive.Dead() || SocketHandle != handle) return;
  TriggerSessionConnectedLayer(error);
  if (alive.Dead() || SocketHandle != handle) return;
  // A failed connect is closed after its handler runs, unless the handler already closed it.
  if (error != 0 && FState != wsClosed) Close();
}

void TCustomNetSocket::HandleReadNotification(uint16_t error) {
  TAliveGuard alive(this);
  const SOCKET handle = SocketHandle;
  // Data can arrive before the connect notice. The connection is then reported connected first, so
  // the connected event comes before the data event.
  if (FState != wsConnected) {
    ChangeState(wsConnected);
    if (alive.Dead() || SocketHandle != handle) return;
    TriggerSessionConnectedLayer(error);
    if (alive.Dead() || SocketHandle != handle) return;
  }
  ReceiveLoop(error, ComponentOptions);
}

// When the socket is writable again, the queue is pushed out, and OnDataSent fires only once the
// queue has drained completely.
void TCustomNetSocket::HandleWriteNotification(uint16_t error) {
  TAliveGuard alive(this);
  const SOCKET handle = SocketHandle;
  TryToSend();
  if (alive.Dead() || SocketHandle != handle) return;
  if (SendQueueEmpty) TriggerDataSent(error);
}

void TCustomNetSocket::HandleAcceptNotification(uint16_t error) {
  TriggerSessionAvailable(error);
}

void TCustomNetSocket::HandleCloseNotification(uint16_t error) {
  // No close is handled while connecting or without a handle. The data still waiting is read with
  // the loop forced on, so everything sent before the close is offered before the closed event.
  // ClosedEventFired keeps that event to one per connection.
  if (FState == wsConnecting || SocketHandle == INVALID_SOCKET) return;
  TAliveGuard alive(this);
  const SOCKET handle = SocketHandle;
  TNetSocketOptions options = ComponentOptions;
  options.Exclude(wsoNoReceiveLoop);
  ReceiveLoop(0, options);
  // A handler that closed (or reopened) the socket has ended this connection itself.
  if (alive.Dead() || SocketHandle != handle) return;
  if (!ClosedEventFired) {
    ClosedEventFired = true;
    TriggerSessionClosed(error);
    if (alive.Dead() || SocketHandle != handle) return;
  }
  if (FState != wsClosed) Close();
}

// Offers data until the socket reports nothing pending, a pass reads nothing, or an error is left
// in FLastError. FLastError is cleared before every pass, and a value of -1 ends the loop quietly
// by being reset to 0. Without a data handler, up to 1024 bytes per pass are read and dropped.
void TCustomNetSocket::ReceiveLoop(uint16_t error, TNetSocketOptions options) {
  TAliveGuard alive(this);
  const SOCKET handle = SocketHandle;
  for (;;) {
    FLastError = 0;
    const uint64_t progress = RecvProgress;
    if (!TriggerDataAvailable(error)) {
      if (alive.Dead() || SocketHandle != handle) return;
      // Nobody reads: the data is taken and dropped so that the close can follow.
      char scratch[1024];
      if (RecvRaw(scratch, sizeof(scratch), 0) < 0 && winsock::WSAGetLastError() == WSAEWOULDBLOCK) {
        FLastError = 0;
        return;
      }
    }
    if (alive.Dead() || SocketHandle != handle) return;
    // A handler that paused the socket stops the loop; the resume reports the
    // data still waiting.
    if (options.Has(wsoNoReceiveLoop) || NotificationsPaused) return;
    if (FLastError != 0) {
      if (FLastError == -1) FLastError = 0;
      return;
    }
    unsigned long pending = 0;
    if (TransportPending(pending) == SOCKET_ERROR) {
      FLastError = winsock::WSAGetLastError();
      return;
    }
    if (pending == 0) return;
    // A pass that took nothing would take nothing again: the data waits for the
    // owner's next read instead of spinning here.
    if (RecvProgress == progress) return;
  }
}

// ============================================================================================
// State, triggers, errors
// ============================================================================================

void TCustomNetSocket::ChangeState(TSocketState newState) {
  // The state is stored before the event, so the handler already sees the new one. Setting the
  // same state fires nothing.
  const TSocketState old = FState;
  FState = newState;
  if (old != newState) TriggerChangeState(old, newState);
}

void TCustomNetSocket::SetStateConnected() {
  ChangeState(wsConnected);
}

bool TCustomNetSocket::TriggerDataAvailable(uint16_t error) {
  // Returns false only when no handler ran; ReceiveLoop takes that as the cue to drain and drop
  // the data.
  if (!OnDataAvailable || FDestroying) return false;
  OnDataAvailable(this, error);
  return true;
}

void TCustomNetSocket::TriggerSessionAvailable(uint16_t error) {
  if (OnSessionAvailable && !FDestroying) OnSessionAvailable(this, error);
}

void TCustomNetSocket::TriggerSessionConnectedLayer(uint16_t error) {
  // The connect, read, listen and failed-opening paths report through this call, which here only
  // forwards to TriggerSessionConnected.
  TriggerSessionConnected(error);
}

void TCustomNetSocket::TriggerSessionConnected(uint16_t error) {
  if (OnSessionConnected && !FDestroying) OnSessionConnected(this, error);
}

void TCustomNetSocket::TriggerSessionClosed(uint16_t error) {
  if (OnSessionClosed && !FDestroying) OnSessionClosed(this, error);
}

void TCustomNetSocket::TriggerDataSent(uint16_t error) {
  if (OnDataSent && !FDestroying) OnDataSent(this, error);
}

void TCustomNetSocket::TriggerChangeState(TSocketState oldState, TSocketState newState) {
  if (OnChangeState && !FDestroying) OnChangeState(this, oldState, newState);
}

void TCustomNetSocket::TriggerDnsLookupDone(uint16_t error) {
  if (OnDnsLookupDone && !FDestroying) OnDnsLookupDone(this, error);
}

void TCustomNetSocket::TriggerError() {
  if (OnError && !FDestroying) OnError(this);
}

void TCustomNetSocket::RaiseException(const std::string& msg) {
  // With OnError set, the handler runs instead of a throw, and the caller carries on after the
  // call. The message itself is not passed to OnError. While destroying, neither happens: nothing
  // fires and nothing is thrown.
  if (OnError) {
    TriggerError();
    return;
  }
  throw ESocketException(msg);
}

void TCustomNetSocket::SocketError(const std::string& functionName) {
  const int n = winsock::WSAGetLastError();
  // The text is "Error", the code, "in function" and the name, followed by a line break and the
  // WinSock text for the code.
  const std::string msg =
      "Error " + std::to_string(n) + " in function " + functionName + "\r\n" + WinsockErrorText(n);
  // A reset or unconnected socket means the peer is gone. The handle is closed, the closed event
  // fires once with the code, and the state moves to closed, all before the error itself is
  // reported.
  if (n == WSAECONNRESET || n == WSAENOTCONN) {
    TAliveGuard alive(this);
    if (SocketHandle != INVALID_SOCKET) winsock::closesocket(SocketHandle);
    SocketHandle = INVALID_SOCKET;
    if (FState != wsClosed && !ClosedEventFired) {
      ClosedEventFired = true;
      TriggerSessionClosed(static_cast<uint16_t>(n));
      if (alive.Dead()) return;
    }
    if (SocketHandle == INVALID_SOCKET) {
      ChangeState(wsClosed);
      if (alive.Dead()) return;
    }
  }
  FLastError = n;
  RaiseException(msg);
}

void TCustomNetSocket::HandleEventException(const std::exception& e) {
  TAliveGuard alive(this);
  // OnBgException may set canClose to false to keep the connection. An exception thrown by that
  // handler is swallowed, and the connection is then aborted.
  bool canClose = true;
  if (OnBgException && !FDestroying) {
    try {
      OnBgException(this, e, canClose);
    } catch (...) {
    }
    if (alive.Dead()) return;
  }
  if (!canClose) return;
  // The connection ends because of a failure: the owner must not take it for a
  // clean close, so the close carries "connection aborted".
  FLastError = WSAECONNABORTED;
  try {
    AbortNow(WSAECONNABORTED);
  } catch (...) {
  }
}

// ============================================================================================
// Closing
// ============================================================================================

void TCustomNetSocket::CloseStrayHandle() {
  // Acts only on a handle left over while the state already says closed; a live connection is
  // never touched here.
  if (SocketHandle == INVALID_SOCKET || FState != wsClosed) return;
  winsock::closesocket(SocketHandle);
  SocketHandle = INVALID_SOCKET;
  SelectMask = 0;
}

// Ends the connection, optionally shutting down the send side first. closesocket is retried while
// it would block, with messages pumped between tries, and a handler that closes the socket
// meanwhile ends the loop. Any other failure except WSANOTINITIALISED is reported through
// SocketError; WSANOTINITIALISED counts as closed. After that the state moves to closed, the
// closed event fires once and the defaults return.
void TCustomNetSocket::CloseHandleAndNotify(bool shutdown, uint16_t error) {
  TAliveGuard alive(this);
  // Without a handle, only the state is put right and the defaults are restored; no closed event
  // fires.
  if (SocketHandle == INVALID_SOCKET) {
    if (FState != wsClosed) {
      ChangeState(wsClosed);
      if (alive.Dead()) return;
      if (SocketHandle == INVALID_SOCKET && FState == wsClosed) ResetToDefaults();
    }
    return;
  }
  if (FState == wsClosed) {
    // A handle left by an opening that failed before the state moved: it is
    // closed all the same (nothing was ever connected, so no event).
    CloseStrayHandle();
    return;
  }
  if (shutdown) ShutDown(SD_SEND);
  for (;;) {
    if (winsock::closesocket(SocketHandle) == 0) break;
    const int e = winsock::WSAGetLastError();
    if (e == WSAEWOULDBLOCK) {
      ProcessMessages();
      if (alive.Dead()) return;
      if (SocketHandle == INVALID_SOCKET) return;
      continue;
    }
    FLastError = e;
    SocketHandle = INVALID_SOCKET;
    if (e != WSANOTINITIALISED) {
      SocketError("Disconnect (closesocket)");
      return;
    }
    break;
  }
  SocketHandle = INVALID_SOCKET;
  ChangeState(wsClosed);
  if (alive.Dead()) return;
  if (!FDestroying && !ClosedEventFired) {
    ClosedEventFired = true;
    TriggerSessionClosed(error);
    if (alive.Dead()) return;
  }
  // A handler that opened the socket again keeps its new connection untouched.
  if (SocketHandle != INVALID_SOCKET || FState != wsClosed) return;
  try {
    ResetToDefaults();
  } catch (...) {
  }
}

void TCustomNetSocket::Close() {
  // Closes gracefully: the send side is shut down before the handle is closed, and the closed
  // event carries 0.
  CloseHandleAndNotify(true, 0);
}

void TCustomNetSocket::CloseDelayed() {
  // The close runs from the message loop, after the current handler has returned.
  PostMessage(HiddenWindow, WM_SOCKET_CLOSE_LATER, 0, 0);
}

void TCustomNetSocket::Release() {
  // The object is deleted from the message loop, so a caller inside one of its handlers can still
  // return through it.
  PostMessage(HiddenWindow, WM_SOCKET_FREE_LATER, 0, 0);
}

void TCustomNetSocket::Abort() {
  AbortNow(0);
}

void TCustomNetSocket::AbortNow(uint16_t error) {
  // The DNS lookup is cancelled and the queued data is dropped, with no shutdown. On a connected
  // TCP socket, the linger option is set to wsLingerOff before the handle goes.
  TAliveGuard alive(this);
  CancelDnsLookup();
  if (alive.Dead()) return;
  DropSendQueue();
  if (FState == wsConnected && ProtoNumber == IPPROTO_TCP) {
    LingerOnOff = wsLingerOff;
    SetLingerOption();
    if (alive.Dead()) return;
  }
  CloseHandleAndNotify(false, error);
}

void TCustomNetSocket::ShutDown(int how) {
  if (SocketHandle != INVALID_SOCKET) winsock::shutdown(SocketHandle, how);
}

int TCustomNetSocket::Pause() {
  // A mask of 0 stops further notices, and NotificationsPaused also makes WMSocketEvent drop those
  // already posted. Resume registers the stored SelectMask again.
  NotificationsPaused = true;
  return winsock::WSAAsyncSelect(SocketHandle, HiddenWindow, 0, 0);
}

int TCustomNetSocket::Resume() {
  NotificationsPaused = false;
  return winsock::WSAAsyncSelect(SocketHandle, HiddenWindow, WM_SOCKET_EVENT, SelectMask);
}

void TCustomNetSocket::ResetToDefaults() {
  std::memset(&RemoteAddress, 0, sizeof(RemoteAddress));
  RemoteAddress.sin_family = AF_INET;
  AddressFamily = AF_INET;
  PortAssigned = false;
  PortResolved = false;
  AddrAssigned = false;
  AddrResolved = false;
  FProtoStr = "tcp";
  ProtoAssigned = true;
  ProtoResolved = false;
  ProtoNumber = IPPROTO_TCP;
  SocketType = SOCK_STREAM;
  LocalPortResolved = false;
  FLocalPortStr = "0";
  FLocalAddr = "0.0.0.0";
  LingerOnOff = wsLingerOn;
  LingerTimeout = 0;
  SocketHandle = INVALID_SOCKET;
  SelectMask = 0;
  FState = wsClosed;
  SendQueueEmpty = true;
  NotificationsPaused = false;
  FReadCount = 0;
  ClosedEventFired = false;
}

// ============================================================================================
// Messages
// ============================================================================================

bool TCustomNetSocket::ProcessMessage() {
  // Handles one message and returns whether there was one. The quit flag is copied into the object
  // only when the object survived the message.
  TAliveGuard alive(this);
  const bool had = platform::ProcessOne();
  if (!alive.Dead() && platform::QuitSeen()) QuitSeen = true;
  return had;
}

void TCustomNetSocket::PumpPendingMessages() {
  TAliveGuard alive(this);
  while (ProcessMessage()) {
    if (alive.Dead()) return;
  }
}

void TCustomNetSocket::ProcessMessages() {
  // With MultiThreaded set, the object pumps messages itself and stops as soon as one destroys it;
  // otherwise the platform pump handles everything pending.
  if (MultiThreaded)
    PumpPendingMessages();
  else
    platform::PumpPending();
}

bool TCustomNetSocket::WaitOneMessage() {
  // Returns false when the application terminates, when a quit was seen or when the object died
  // while waiting. These flags are checked again after each bounded wait.
  if (ApplicationTerminating() || platform::QuitSeen() || QuitSeen) return false;
  TAliveGuard alive(this);
  platform::WaitAndProcessOne(kWaitSliceMs);
  if (alive.Dead()) return false;
  if (MultiThreaded && platform::QuitSeen()) QuitSeen = true;
  return true;
}

// ============================================================================================
// Send queue
// ============================================================================================

void TCustomNetSocket::DropSendQueue() {
  SendQueue.clear();
  // A TryToSend still inside SendOnce compares this generation, so it never removes bytes from a
  // block that has been freed.
  ++SendQueueGeneration;
}

// Returns the length queued, not what went out; the rest leaves on later write notices. Outside
// the connected states, the call reports WSAENOTCONN and returns -1. A zero length queues nothing
// but still pushes out what is already queued.
int TCustomNetSocket::Send(const void* data, int len) {
  if (FState != wsConnected && FState != wsSocksConnected) {
    winsock::WSASetLastError(WSAENOTCONN);
    SocketError("Send");
    return -1;
  }
  TAliveGuard alive(this);
  SendQueueEmpty = false;
  int result = 0;
  if (len > 0) {
    QueueSendData(data, len);
    result = len;
  }
  TryToSend();
  if (alive.Dead()) return result;
  // OnDataSent always comes from the message loop, never from inside Send.
  if (SendQueueEmpty && SocketHandle != INVALID_SOCKET)
    PostMessage(HiddenWindow, WM_SOCKET_EVENT, SocketHandle, WSAMAKESELECTREPLY(FD_WRITE, 0));
  return result;
}

int TCustomNetSocket::SendStr(std::string_view text) {
  if (text.empty()) return 0;
  return Send(text.data(), static_cast<int>(text.size()));
}

// The datagram goes straight to sendto, outside the queue, and the sendto result is returned
// unchanged.
int TCustomNetSocket::SendTo(const sockaddr* dest, int destLen, const void* data, int len) {
  sockaddr_in copy{};
  // The destination is copied into a sockaddr_in, with its length clamped to that size: a 28-byte
  // address passes 16 bytes, and a negative length passes 0.
  const int copyLen = std::clamp(destLen, 0, static_cast<int>(sizeof(copy)));
  if (dest != nullptr) std::memcpy(&copy, dest, static_cast<size_t>(copyLen));
  TAliveGuard alive(this);
  const int r = winsock::sendto(SocketHandle, static_cast<const char*>(data), len, SendFlagsValue,
                                reinterpret_cast<const sockaddr*>(&copy), copyLen);
  if (r > 0) {
    if (OnSendData && !FDestroying) OnSendData(this, r);
    if (alive.Dead()) return r;
  }
  // As with Send, a datagram socket gets its OnDataSent from the message loop.
  if (SendQueueEmpty && SocketType == SOCK_DGRAM && SocketHandle != INVALID_SOCKET)
    PostMessage(HiddenWindow, WM_SOCKET_EVENT, SocketHandle, WSAMAKESELECTREPLY(FD_WRITE, 0));
  return r;
}

void TCustomNetSocket::QueueSendData(const void* data, int len) {
  // Fills the last block, then new blocks of SendBlockSize. With SendBlockSize 1460, 1000 bytes
  // already used and 2000 new bytes, 460 go to the last block, then 1460 and 80 go to two new
  // ones. Nothing is sent here.
  if (len <= 0 || data == nullptr) return;
  const char* p = static_cast<const char*>(data);
  if (SendQueue.empty()) SendQueue.push_back(std::make_unique<TBuffer>(SendBlockSize));
  int written = SendQueue.back()->Write(p, len);
  while (written < len) {
    SendQueue.push_back(std::make_unique<TBuffer>(SendBlockSize));
    written += SendQueue.back()->Write(p + written, len - written);
  }
  SendQueueEmpty = false;
}

// Sends the front block's unsent bytes until the queue drains or the socket stops taking them. A
// drained block is popped unless it is the last one, which stays for reuse. A partial send means
// the socket buffer is full, and the next write notice resumes.
void TCustomNetSocket::TryToSend() {
  if (SocketHandle == INVALID_SOCKET || SendQueue.empty()) {
    SendQueueEmpty = true;
    return;
  }
  // An OnSendData handler may send again: the running loop picks the new data up.
  if (InTryToSend) return;
  TAliveGuard alive(this);
  TFlagScope scope(InTryToSend, FLife);
  for (;;) {
    TBuffer* block = SendQueue.front().get();
    int len = 0;
    const char* p = block->Peek(len);
    if (len == 0) {
      if (SendQueue.size() == 1) {
        SendQueueEmpty = true;
        return;
      }
      SendQueue.pop_front();
      continue;
    }
    const uint64_t generation = SendQueueGeneration;
    const SOCKET handle = SocketHandle;
    const int n = SendOnce(p, len);
    if (alive.Dead()) return;
    if (n > 0) {
      // OnSendData may have dropped the queue, closed the socket or opened a new one; in that case
      // the bytes are not marked sent on a block that may be gone.
      if (generation != SendQueueGeneration || handle != SocketHandle || SendQueue.empty()) return;
      block->Remove(n);
      if (n < len) return;
      continue;
    }
    if (n == 0) return;
    const int e = winsock::WSAGetLastError();
    switch (e) {
      case WSAENOTCONN:
      case WSAENOTSOCK:
      case WSAECONNRESET:
      case WSAEINVAL:
      case WSAECONNABORTED:
        // Setting the flag first keeps Close from firing its own closed event with 0, so the one
        // closed event carries the error.
        ClosedEventFired = true;
        Close();
        if (alive.Dead()) return;
        TriggerSessionClosed(static_cast<uint16_t>(e));
        return;
      case WSAEWOULDBLOCK:
        return;
      default:
        SocketError("TryToSend failed");
        return;
    }
  }
}

int TCustomNetSocket::SendOnce(const void* data, int len) {
  // A datagram socket sends each piece to RemoteAddress. OnSendData gets the count of every piece
  // that went out.
  int r;
  if (SocketType == SOCK_DGRAM)
    r = winsock::sendto(SocketHandle, static_cast<const char*>(data), len, SendFlagsValue,
                        reinterpret_cast<const sockaddr*>(&RemoteAddress), sizeof(RemoteAddress));
  else
    r = winsock::send(SocketHandle, static_cast<const char*>(data), len, SendFlagsValue);
  if (r > 0 && OnSendData && !FDestroying) OnSendData(this, r);
  return r;
}

void TCustomNetSocket::Flush() {
  // Blocks, pumping messages, until the queue drains, the handle goes or a wait fails.
  TAliveGuard alive(this);
  while (SocketHandle != INVALID_SOCKET && !SendQueueEmpty) {
    TryToSend();
    if (alive.Dead()) return;
    if (SocketHandle == INVALID_SOCKET || SendQueueEmpty) return;
    if (!WaitOneMessage()) return;
  }
}

// ============================================================================================
// Receive paths
// ============================================================================================

int TCustomNetSocket::Receive(void* buffer, int len) {
  // A failure leaves the WinSock error in FLastError; a successful read adds to FReadCount.
  const int r = RecvRaw(buffer, len, 0);
  if (r < 0)
    FLastError = winsock::WSAGetLastError();
  else
    FReadCount += r;
  return r;
}

std::string TCustomNetSocket::ReceiveStr() {
  // Reads what is reported pending, or tries 255 bytes when nothing is: 10 pending bytes give a
  // string of up to 10 bytes. An error or an empty read gives an empty string.
  int n = GetRcvdCount();
  if (n < 0) return std::string();
  if (n == 0) n = 255;
  std::string text(static_cast<size_t>(n), '\0');
  const int r = Receive(text.data(), n);
  if (r <= 0) return std::string();
  text.resize(static_cast<size_t>(r));
  return text;
}

int TCustomNetSocket::ReceiveFrom(void* buffer, int bufferSize, sockaddr* from, int* fromLen) {
  const int r = RecvFromRaw(buffer, bufferSize, 0, from, fromLen);
  if (r < 0)
    FLastError = winsock::WSAGetLastError();
  else
    FReadCount += r;
  return r;
}

int TCustomNetSocket::TransportRecv(void* buffer, int len, int flags) {
  return winsock::recv(SocketHandle, static_cast<char*>(buffer), len, flags);
}

int TCustomNetSocket::TransportPending(unsigned long& count) {
  return winsock::ioctlsocket(SocketHandle, FIONREAD, &count);
}

int TCustomNetSocket::RecvRaw(void* buffer, int len, int flags) {
  // Only bytes actually read count toward RecvProgress; errors and empty reads leave it unchanged.
  const int r = TransportRecv(buffer, len, flags);
  if (r > 0) RecvProgress += static_cast<uint64_t>(r);
  return r;
}

int TCustomNetSocket::RecvFromRaw(void* buffer, int len, int flags, sockaddr* from, int* fromLen) {
  const int r = winsock::recvfrom(SocketHandle, static_cast<char*>(buffer), len, flags, from, fromLen);
  if (r > 0) RecvProgress += static_cast<uint64_t>(r);
  return r;
}

int TCustomNetSocket::GetRcvdCount() {
  // Counts above INT_MAX are clamped; a failure is reported and gives -1.
  unsigned long count = 0;
  if (TransportPending(count) == SOCKET_ERROR) {
    SocketError("ioctlSocket");
    return -1;
  }
  return static_cast<int>(std::min<unsigned long>(count, INT_MAX));
}

void TCustomNetSocket::WaitForClose() {
  // Each pass waits for one message, offers any data pending and then probes the connection. The
  // wait ends when the socket closes, a wait fails, or the probe fails with anything but
  // WSAEWOULDBLOCK.
  TAliveGuard alive(this);
  while (SocketHandle != INVALID_SOCKET && FState != wsClosed) {
    if (!WaitOneMessage()) return;
    if (SocketHandle == INVALID_SOCKET || FState == wsClosed) return;
    unsigned long pending = 0;
    if (TransportPending(pending) == SOCKET_ERROR) return;
    if (pending > 0) {
      TriggerDataAvailable(0);
      if (alive.Dead()) return;
      if (SocketHandle == INVALID_SOCKET) return;
    }
    // A zero-length read only tells whether the connection still stands.
    char probe = 0;
    winsock::WSASetLastError(0);
    if (RecvRaw(&probe, 0, 0) < 0) {
      FLastError = winsock::WSAGetLastError();
      if (FLastError != WSAEWOULDBLOCK) return;
    }
  }
}

// ============================================================================================
// Properties
// ============================================================================================

// Address, port and protocol change only while closed; a new text must be
// resolved again before the next opening.
void TCustomNetSocket::SetTarget(std::string_view value, std::string& text, bool& assigned, bool& resolved,
                                 const char* name) {
  // Assigning the text already assigned is a no-op in any state. New text is trimmed, so " host "
  // becomes "host", and blank text leaves the part unassigned.
  if (assigned && value == text) return;
  if (FState != wsClosed) {
    RaiseException(std::string("Cannot change ") + name + " if not closed");
    return;
  }
  text = TrimSpace(value);
  assigned = !text.empty();
  resolved = false;
}

void TCustomNetSocket::SetAddr(std::string_view value) {
  SetTarget(value, FAddrStr, AddrAssigned, AddrResolved, "Addr");
}

void TCustomNetSocket::SetPort(std::string_view value) {
  SetTarget(value, FPortStr, PortAssigned, PortResolved, "Port");
}

void TCustomNetSocket::SetProto(std::string_view value) {
  SetTarget(value, FProtoStr, ProtoAssigned, ProtoResolved, "Proto");
}

void TCustomNetSocket::SetLocalAddr(std::string_view value) {
  if (FState != wsClosed) {
    RaiseException("Cannot change LocalAddr if not closed");
    return;
  }
  // Unlike the remote parts, this text is not trimmed; an empty text means any local address.
  FLocalAddr = value.empty() ? std::string("0.0.0.0") : std::string(value);
}

void TCustomNetSocket::SetLocalPort(std::string_view value) {
  if (FState != wsClosed) {
    RaiseException("Cannot change LocalPort if not closed");
    return;
  }
  // The port is resolved again at the next Connect.
  FLocalPortStr = std::string(value);
  LocalPortResolved = false;
}

TSocketSendFlags TCustomNetSocket::SendFlags() {
  // A stored value of 0 reads back as normal and 1 as urgent; any other value is reported and read
  // as normal.
  switch (SendFlagsValue) {
    case 0:
      return wsSendNormal;
    case 1:
      return wsSendUrgent;
    default:
      RaiseException("Invalid internal SendFlags");
      return wsSendNormal;
  }
}

void TCustomNetSocket::SetSendFlags(TSocketSendFlags value) {
  switch (value) {
    case wsSendNormal:
      SendFlagsValue = 0;
      break;
    case wsSendUrgent:
      SendFlagsValue = MSG_OOB;
      break;
    default:
      RaiseException("Invalid SendFlags");
      break;
  }
}

uint8_t TCustomNetSocket::ReqVerLow() const {
  return ReqVerLowValue();
}
uint8_t TCustomNetSocket::ReqVerHigh() const {
  return ReqVerHighValue();
}

void TCustomNetSocket::SetReqVerLow(uint8_t value) {
  // A refused store is reported through SocketError with WinSock's current last error.
  if (!StoreReqVerLow(value)) SocketError("SetReqVerLow: WinSock version can't be changed now");
}

void TCustomNetSocket::SetReqVerHigh(uint8_t value) {
  if (!StoreReqVerHigh(value)) SocketError("SetReqVerHigh: WinSock version can't be changed now");
}

// ============================================================================================
// Binding, lookups, names
// ============================================================================================

bool TCustomNetSocket::BindSocket() {
  // Binds to FLocalAddr and LocalPortNumber, where port 0 lets the system choose. It then reads
  // the bound address back, so LocalPortNumber and its text hold the port actually used.
  // NetSocketResolveHost may throw; the opening's Step posts that failure and lets it propagate.
  sockaddr_in local{};
  local.sin_family = AF_INET;
  local.sin_port = winsock::htons(static_cast<uint16_t>(LocalPortNumber));
  local.sin_addr.s_addr = NetSocketResolveHost(FLocalAddr);
  if (winsock::bind(SocketHandle, reinterpret_cast<const sockaddr*>(&local), sizeof(local)) != 0) {
    FLastError = winsock::WSAGetLastError();
    RaiseExceptionFmt("winsock.bind failed, error #%d", winsock::WSAGetLastError());
    return false;
  }
  int len = sizeof(local);
  if (winsock::getsockname(SocketHandle, reinterpret_cast<sockaddr*>(&local), &len) != 0) {
    FLastError = winsock::WSAGetLastError();
    RaiseExceptionFmt("winsock.getsockname failed, error #%d", winsock::WSAGetLastError());
    return false;
  }
  LocalPortNumber = winsock::ntohs(local.sin_port);
  FLocalPortStr = std::to_string(LocalPortNumber);
  return true;
}

void TCustomNetSocket::DnsLookup(std::string_view hostName) {
  // A dotted address is answered at once, with its done event, before this call returns. Any other
  // name starts an asynchronous lookup whose reply comes as WM_HOST_BY_NAME_DONE. A request still
  // running is cancelled without a done event. An empty name is reported, and a done event with
  // WSAEINVAL follows when the report did not throw.
  TAliveGuard alive(this);
  if (hostName.empty()) {
    RaiseException("DNS lookup: invalid host name.");
    if (alive.Dead()) return;
    TriggerDnsLookupDone(WSAEINVAL);
    return;
  }
  if (LookupRequest != 0) {
    winsock::WSACancelAsyncRequest(LookupRequest);
    LookupRequest = 0;
  }
  FDnsResult.clear();
  FDnsResultList.clear();
  const std::string host(hostName);
  if (IsDottedIPv4(host)) {
    const in_addr_t addr = winsock::inet_addr(host.c_str());
    if (addr != INADDR_NONE) {
      in_addr in{};
      in.s_addr = addr;
      FDnsResult = LockedInetNtoa(in);
      FDnsResultList.push_back(FDnsResult);
      TriggerDnsLookupDone(0);
      return;
    }
  }
  if (HiddenWindow == 0) {
    RaiseException("DnsLookup: Window not assigned");
    return;
  }
  EarlyLookupReply = false;
  LookupEntry = std::make_shared<HOSTENT>();
  LookupRequest = winsock::WSAAsyncGetHostByName(HiddenWindow, WM_HOST_BY_NAME_DONE, host.c_str(),
                                                 LookupEntry, kHostEntryBufferSize);
  if (LookupRequest == 0) {
    RaiseExceptionFmt("%s: can't start DNS lookup, error #%d", host.c_str(), winsock::WSAGetLastError());
    return;
  }
  // A reply that WMLookupByNameDone saved before LookupRequest was known is handled here.
  if (EarlyLookupReply) {
    EarlyLookupReply = false;
    TMessage saved = SavedLookupMessage;
    WMLookupByNameDone(saved);
  }
}

void TCustomNetSocket::WMLookupByNameDone(TMessage& msg) {
  // A zero LookupRequest means the call that starts the lookup has not returned yet, so the reply
  // is kept for DnsLookup. A reply for any other request is dropped.
  if (LookupRequest == 0) {
    SavedLookupMessage = msg;
    EarlyLookupReply = true;
    return;
  }
  if (msg.WParam != LookupRequest) return;
  LookupRequest = 0;
  const uint16_t error = WSAGETASYNCERROR(msg.LParam);
  if (error == 0 && LookupEntry) {
    // All addresses are listed, and the first one becomes FDnsResult.
    for (const in_addr& a : LookupEntry->h_addr_list) FDnsResultList.push_back(LockedInetNtoa(a));
    if (!FDnsResultList.empty()) FDnsResult = FDnsResultList.front();
  }
  TriggerDnsLookupDone(error);
}

void TCustomNetSocket::ReverseDnsLookup(std::string_view hostAddr) {
  // The text goes through inet_addr, and its 4 bytes are passed as an IPv4 address. The reply is
  // handled by WMLookupByAddrDone.
  TAliveGuard alive(this);
  if (hostAddr.empty() || hostAddr.size() > 256) {
    RaiseException("ReverseDnsLookup: Invalid host name.");
    if (alive.Dead()) return;
    TriggerDnsLookupDone(WSAEINVAL);
    return;
  }
  if (LookupRequest != 0) {
    winsock::WSACancelAsyncRequest(LookupRequest);
    LookupRequest = 0;
  }
  FDnsResult.clear();
  FDnsResultList.clear();
  const std::string text(hostAddr);
  const in_addr_t addr = winsock::inet_addr(text.c_str());
  if (HiddenWindow == 0) {
    RaiseException("ReverseDnsLookup: Window not assigned");
    return;
  }
  LookupEntry = std::make_shared<HOSTENT>();
  LookupRequest =
      winsock::WSAAsyncGetHostByAddr(HiddenWindow, WM_HOST_BY_ADDR_DONE, reinterpret_cast<const char*>(&addr),
                                     4, AF_INET, LookupEntry, kHostEntryBufferSize);
  if (LookupRequest == 0)
    RaiseExceptionFmt("%s: can't start DNS lookup, error #%d", text.c_str(), winsock::WSAGetLastError());
}

void TCustomNetSocket::WMLookupByAddrDone(TMessage& msg) {
  if (LookupRequest == 0 || msg.WParam != LookupRequest) return;
  LookupRequest = 0;
  const uint16_t error = WSAGETASYNCERROR(msg.LParam);
  // The host name found becomes both FDnsResult and the single list entry.
  if (error == 0 && LookupEntry) {
    FDnsResult = LookupEntry->h_name;
    FDnsResultList.assign(1, FDnsResult);
  }
  TriggerDnsLookupDone(error);
}

void TCustomNetSocket::CancelDnsLookup() {
  // The done event carries WSAEINTR and is skipped while destroying.
  if (LookupRequest == 0) return;
  const platform::ASYNCHANDLE request = LookupRequest;
  LookupRequest = 0;
  // A request that already ended cannot be cancelled; either way it is over and
  // nothing more is delivered for it, so the owner gets its one completion here.
  if (winsock::WSACancelAsyncRequest(request) != 0) FLastError = winsock::WSAGetLastError();
  if (!FDestroying) TriggerDnsLookupDone(WSAEINTR);
}

std::string TCustomNetSocket::GetPeerAddr() {
  // Gives "error" outside the connected state or when getpeername fails; GetPeerPort does the
  // same.
  if (FState != wsConnected) return "error";
  sockaddr_in peer{};
  int len = sizeof(peer);
  if (winsock::getpeername(SocketHandle, reinterpret_cast<sockaddr*>(&peer), &len) != 0) {
    SocketError("GetPeerAddr");
    return "error";
  }
  return LockedInetNtoa(peer.sin_addr);
}

std::string TCustomNetSocket::GetPeerPort() {
  if (FState != wsConnected) return "error";
  sockaddr_in peer{};
  int len = sizeof(peer);
  if (winsock::getpeername(SocketHandle, reinterpret_cast<sockaddr*>(&peer), &len) != 0) {
    SocketError("GetPeerPort");
    return "error";
  }
  return std::to_string(LockedNtohs(peer.sin_port));
}

int TCustomNetSocket::GetPeerName(sockaddr* name, int* nameLen) {
  // Outside the connected state, -1 comes back without any report.
  if (FState != wsConnected) return -1;
  return winsock::getpeername(SocketHandle, name, nameLen);
}

std::string TCustomNetSocket::GetLocalAddrText() {
  // Only a bound, connected or listening socket has a local address to report; otherwise the
  // result is "error".
  if (FState != wsBound && FState != wsConnected && FState != wsListening) return "error";
  sockaddr_in local{};
  int len = sizeof(local);
  if (winsock::getsockname(SocketHandle, reinterpret_cast<sockaddr*>(&local), &len) != 0) return "error";
  return LockedInetNtoa(local.sin_addr);
}

std::string TCustomNetSocket::GetLocalPortText() {
  if (FState != wsBound && FState != wsConnected && FState != wsListening) return "error";
  sockaddr_in local{};
  int len = sizeof(local);
  if (winsock::getsockname(SocketHandle, reinterpret_cast<sockaddr*>(&local), &len) != 0) return "error";
  return std::to_string(LockedNtohs(local.sin_port));
}

int TCustomNetSocket::GetSockName(sockaddr* name, int* nameLen) {
  return winsock::getsockname(SocketHandle, name, nameLen);
}

// ============================================================================================
// Opening and adopting
// ============================================================================================

void TCustomNetSocket::ConnectTargetFailed(const std::exception& e, const TAliveGuard& alive) {
  // The error comes from WinSock's last error, with 0 and WSAEWOULDBLOCK replaced by WSAEINVAL so
  // that the owner never sees a failure without a code. A leftover handle is closed before the
  // report.
  int error = winsock::WSAGetLastError();
  if (error == 0 || error == WSAEWOULDBLOCK) error = WSAEINVAL;
  FLastError = error;
  CloseStrayHandle();
  RaiseException(std::string("connect: ") + e.what());
  // Only an OnError owner gets here: it hears of the failure as a connection end.
  if (!alive.Dead()) DeliverOpenFailure(error);
}

void TCustomNetSocket::DeliverOpenFailure(int error) {
  // A code of 0 becomes WSAEINVAL. With a handle, the failure is posted as a connect notice for
  // it, so HandleConnectNotification moves the state to connected, fires the connected event with
  // the code and closes. Without a handle, the INVALID_SOCKET form is posted with
  // OpenFailurePending set.
  const uint16_t code = static_cast<uint16_t>(error != 0 ? error : WSAEINVAL);
  if (SocketHandle != INVALID_SOCKET) {
    // Delivered like the completion of a failed connect: connected event with the
    // error, then the close.
    PostMessage(HiddenWindow, WM_SOCKET_EVENT, SocketHandle, WSAMAKESELECTREPLY(FD_CONNECT, code));
    return;
  }
  OpenFailurePending = true;
  PostMessage(HiddenWindow, WM_SOCKET_EVENT, INVALID_SOCKET, WSAMAKESELECTREPLY(FD_CONNECT, code));
}

int TCustomNetSocket::ReadBufferSizes() {
  // Stores the system's send and receive buffer sizes; a failure is reported and gives -1.
  int len = sizeof(int);
  if (LockedGetSockOpt(SocketHandle, SOL_SOCKET, SO_SNDBUF, reinterpret_cast<char*>(&SocketSndBufSize),
                       &len) == SOCKET_ERROR) {
    SocketError("getsockopt(SO_SNDBUF)");
    return -1;
  }
  len = sizeof(int);
  if (LockedGetSockOpt(SocketHandle, SOL_SOCKET, SO_RCVBUF, reinterpret_cast<char*>(&SocketRcvBufSize),
                       &len) == SOCKET_ERROR) {
    SocketError("getsockopt(SO_RCVBUF)");
    return -1;
  }
  return 0;
}

bool TCustomNetSocket::SetLingerOption() {
  // wsLingerNoSet keeps the system's linger setting; otherwise LingerOnOff and LingerTimeout are
  // applied as they stand.
  if (LingerOnOff == wsLingerNoSet) return true;
  if (SocketHandle == INVALID_SOCKET) {
    RaiseException("Cannot set linger option at this time");
    return false;
  }
  LINGER linger;
  linger.l_onoff = static_cast<uint16_t>(LingerOnOff);
  linger.l_linger = static_cast<uint16_t>(LingerTimeout);
  if (winsock::setsockopt(SocketHandle, SOL_SOCKET, SO_LINGER, reinterpret_cast<const char*>(&linger),
                          sizeof(linger)) != 0) {
    SocketError("setsockopt(SO_LINGER)");
    return false;
  }
  return true;
}

// The reports of an opening socket's steps. Every step that fails is reported
// as usual and also delivered as the completion of a failed connect (connected
// event with the error, then the close), whether the report raised or went to
// OnError. The completion is posted before the report, so it stands even when
// the report raises; it is dropped when the handle is gone by the time it is
// handled.
class TCustomNetSocket::TOpening {
 public:
  TOpening(TCustomNetSocket& socket, const TAliveGuard& alive)
      : Socket(socket), Alive(alive), Handle(socket.SocketHandle) {}

  // Gone once the object dies or the handle taken at creation has been replaced; nothing more is
  // then delivered for this opening.
  bool Gone() const { return Alive.Dead() || Socket.SocketHandle != Handle; }

  void Deliver(int error) {
    if (Gone()) return;
    Socket.DeliverOpenFailure(error != 0 ? error : WSAEINVAL);
  }

  // A failed call that left its error in WinSock's last error.
  void Report(const char* what) {
    const int error = winsock::WSAGetLastError();
    Deliver(error);
    // The code is put back before SocketError, which reads it again, so the report carries the
    // error taken before the delivery.
    winsock::WSASetLastError(error);
    Socket.SocketError(what);
  }

  // A step that reports by itself (through SocketError or RaiseException).
  bool Step(const std::function<bool()>& fn) {
    bool ok = false;
    try {
      // An exception is rethrown after the completion is posted. A false result delivers
      // FLastError, which Deliver turns into WSAEINVAL when it is 0.
      ok = fn();
    } catch (...) {
      if (!Gone()) Deliver(Socket.FLastError != 0 ? Socket.FLastError : WSAEINVAL);
      throw;
    }
    if (!ok && !Gone()) Deliver(Socket.FLastError);
    return ok;
  }

  bool Option(int level, int name, const void* value, int size, const char* what) {
    if (winsock::setsockopt(Socket.SocketHandle, level, name, static_cast<const char*>(value), size) !=
        SOCKET_ERROR)
      return true;
    Report(what);
    return false;
  }

 private:
  TCustomNetSocket& Socket;
  const TAliveGuard& Alive;
  const SOCKET Handle;
};

bool TCustomNetSocket::CheckConnectable() {
  // A handle with a closed state is accepted; Connect closes that stray handle itself.
  if (SocketHandle != INVALID_SOCKET && FState != wsClosed) {
    RaiseException("Connect: Socket already in use");
    return false;
  }
  if (!PortAssigned) {
    RaiseException("Connect: No Port Specified");
    return false;
  }
  if (!AddrAssigned) {
    RaiseException("Connect: No IP Address Specified");
    return false;
  }
  if (!ProtoAssigned) {
    RaiseException("Connect: No Protocol Specified");
    return false;
  }
  return true;
}

bool TCustomNetSocket::ResolveConnectTarget(const TAliveGuard& alive) {
  // Each part is resolved once and stays resolved until SetAddr, SetPort or SetProto changes its
  // text. Any protocol but TCP and UDP gives a raw socket. Ports are masked to 16 bits, so "70000"
  // becomes 4464.
  try {
    if (!ProtoResolved) {
      ProtoNumber = NetSocketResolveProto(FProtoStr);
      SocketType = ProtoNumber == IPPROTO_TCP   ? SOCK_STREAM
                   : ProtoNumber == IPPROTO_UDP ? SOCK_DGRAM
                                                : SOCK_RAW;
      ProtoResolved = true;
    }
    if (!PortResolved) {
      PortNumber = NetSocketResolvePort(FPortStr, FProtoStr) & 0xFFFF;
      RemoteAddress.sin_port = winsock::htons(static_cast<uint16_t>(PortNumber));
      PortResolved = true;
    }
    if (!LocalPortResolved) {
      LocalPortNumber = NetSocketResolvePort(FLocalPortStr, FProtoStr) & 0xFFFF;
      LocalPortResolved = true;
    }
    if (!AddrResolved) {
      RemoteAddress.sin_addr.s_addr = NetSocketResolveHost(FAddrStr);
      AddrResolved = true;
    }
  } catch (const std::exception& e) {
    ConnectTargetFailed(e, alive);
    return false;
  }
  return true;
}

bool TCustomNetSocket::SetMulticastOptions(TOpening& opening) {
  // The TTL is set only when it differs from 1, and the interface only when a local address was
  // given.
  if (MultiCastIpTTL != 1) {
    const int ttl = MultiCastIpTTL;
    if (!opening.Option(IPPROTO_IP, IP_MULTICAST_TTL, &ttl, sizeof(ttl), "setsockopt(IP_MULTICAST_TTL)"))
      return false;
  }
  if (FLocalAddr != "0.0.0.0") {
    in_addr iface{};
    if (!opening.Step([&] {
          iface.s_addr = NetSocketResolveHost(FLocalAddr);
          return true;
        }))
      return false;
    if (!opening.Option(IPPROTO_IP, IP_MULTICAST_IF, &iface, sizeof(iface), "setsockopt(IP_MULTICAST_IF)"))
      return false;
  }
  return true;
}

bool TCustomNetSocket::SetDatagramOptions(TOpening& opening) {
  // A datagram socket is always bound, with port 0 too, so it gets a local port to receive on.
  // Broadcast is switched on when the remote address is the broadcast address.
  if (!opening.Step([&] { return BindSocket(); })) return false;
  if (MultiCast && !SetMulticastOptions(opening)) return false;
  if (RemoteAddress.sin_addr.s_addr == INADDR_BROADCAST) {
    const int broadcast = 1;
    if (!opening.Option(SOL_SOCKET, SO_BROADCAST, &broadcast, sizeof(broadcast), "setsockopt(SO_BROADCAST)"))
      return false;
  }
  return true;
}

bool TCustomNetSocket::SetStreamOptions(TOpening& opening) {
  // Any nonzero value switches these options on. A stream socket is bound only when a local port
  // or address was given.
  const int on = -1;
  if (!opening.Option(SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on), "setsockopt(SO_REUSEADDR)")) return false;
  if (ComponentOptions.Has(wsoTcpNoDelay) &&
      !opening.Option(IPPROTO_TCP, TCP_NODELAY, &on, sizeof(on), "setsockopt(IPPROTO_TCP, TCP_NODELAY)"))
    return false;
  if (!opening.Step([&] { return SetLingerOption(); })) return false;
  if (!opening.Option(SOL_SOCKET, SO_KEEPALIVE, &on, sizeof(on), "setsockopt(SO_KEEPALIVE)")) return false;
  if ((LocalPortNumber != 0 || FLocalAddr != "0.0.0.0") && !opening.Step([&] { return BindSocket(); }))
    return false;
  return true;
}

// The opening runs in this order: check, resolve, socket, buffer sizes, the wsOpened state,
// options, notifications, then connect. A datagram socket is connected at once with its connected
// event. A stream connect that would block leaves the state at wsConnecting until the connect
// notice completes it.
void TCustomNetSocket::Connect() {
  if (!CheckConnectable()) return;
  OpenFailurePending = false;
  FLastError = 0;
  TAliveGuard alive(this);
  if (!ResolveConnectTarget(alive)) return;
  DropSendQueue();
  CloseStrayHandle();
  SocketHandle = winsock::socket(AF_INET, SocketType, ProtoNumber);
  if (SocketHandle == INVALID_SOCKET) {
    const int error = winsock::WSAGetLastError();
    SocketError("Connect (socket)");
    if (!alive.Dead()) DeliverOpenFailure(error);
    return;
  }
  ClosedEventFired = false;
  NotificationsPaused = false;
  TOpening opening(*this, alive);
  if (!opening.Step([&] { return ReadBufferSizes() == 0; })) return;
  ChangeState(wsOpened);
  if (alive.Dead()) return;
  // An OnChangeState handler that moved the state elsewhere ends the opening as a failure.
  if (FState != wsOpened) {
    winsock::WSASetLastError(WSAEINVAL);
    opening.Report("Connect (Invalid operation in OnChangeState)");
    return;
  }
  if (!(SocketType == SOCK_DGRAM ? SetDatagramOptions(opening) : SetStreamOptions(opening))) return;
  SelectMask = FD_READ | FD_WRITE | FD_ACCEPT | FD_CONNECT | FD_CLOSE;
  if (winsock::WSAAsyncSelect(SocketHandle, HiddenWindow, WM_SOCKET_EVENT, SelectMask) != 0) {
    opening.Report("WSAAsyncSelect");
    return;
  }
  if (SocketType == SOCK_DGRAM) {
    ChangeState(wsConnected);
    if (opening.Gone()) return;
    TriggerSessionConnectedLayer(0);
    return;
  }
  if (winsock::connect(SocketHandle, reinterpret_cast<const sockaddr*>(&RemoteAddress),
                       sizeof(RemoteAddress)) == 0 ||
      winsock::WSAGetLastError() == WSAEWOULDBLOCK) {
    ChangeState(wsConnecting);
    return;
  }
  FLastError = winsock::WSAGetLastError();
  opening.Report("Connect");
}

void TCustomNetSocket::ReportAndClose(const std::string& functionName) {
  // Reports first and closes after, so the closed event follows the error report.
  TAliveGuard alive(this);
  try {
    SocketError(functionName);
  } catch (...) {
    // The handle goes even when the report raises.
    if (!alive.Dead()) {
      try {
        Close();
      } catch (...) {
      }
    }
    throw;
  }
  if (!alive.Dead()) Close();
}

// Binds to Addr and Port as the local address. The checks come in the order port, protocol,
// address, and each failure is reported as WSAEINVAL. A stream socket stays listening, and each
// FD_ACCEPT reaches OnSessionAvailable. Datagram and raw sockets move on to connected at once,
// with a connected event. The notice mask leaves out FD_CONNECT.
void TCustomNetSocket::Listen() {
  if (!PortAssigned) {
    winsock::WSASetLastError(WSAEINVAL);
    SocketError("listen: port not assigned");
    return;
  }
  if (!ProtoAssigned) {
    winsock::WSASetLastError(WSAEINVAL);
    SocketError("listen: protocol not assigned");
    return;
  }
  if (!AddrAssigned) {
    winsock::WSASetLastError(WSAEINVAL);
    SocketError("listen: address not assigned");
    return;
  }
  try {
    if (!ProtoResolved) {
      // A protocol text of "raw_" plus a name gives a raw socket, whose protocol is resolved from
      // up to 10 bytes after the prefix. Any other protocol but UDP gives a stream socket.
      if (LowerCase(FProtoStr.substr(0, 4)) == "raw_") {
        SocketType = SOCK_RAW;
        ProtoNumber = NetSocketResolveProto(FProtoStr.substr(4, 10));
      } else {
        ProtoNumber = NetSocketResolveProto(FProtoStr);
        SocketType = ProtoNumber == IPPROTO_UDP ? SOCK_DGRAM : SOCK_STREAM;
      }
      ProtoResolved = true;
    }
    if (!PortResolved) {
      PortNumber = NetSocketResolvePort(FPortStr, FProtoStr) & 0xFFFF;
      RemoteAddress.sin_port = winsock::htons(static_cast<uint16_t>(PortNumber));
      PortResolved = true;
    }
    if (!AddrResolved) {
      RemoteAddress.sin_addr.s_addr = NetSocketResolveHost(FAddrStr);
      AddrResolved = true;
    }
  } catch (const std::exception& e) {
    RaiseException(std::string("listen: ") + e.what());
    return;
  }
  DropSendQueue();
  CloseStrayHandle();
  SocketHandle = winsock::socket(AF_INET, SocketType, ProtoNumber);
  if (SocketHandle == INVALID_SOCKET) {
    SocketError("socket");
    return;
  }
  TAliveGuard alive(this);
  const SOCKET handle = SocketHandle;
  ClosedEventFired = false;
  NotificationsPaused = false;
  auto still = [&] { return !alive.Dead() && SocketHandle == handle; };
  const int on = -1;
  // SO_REUSEADDR is set only for datagram sockets with ReuseAddr.
  if (SocketType == SOCK_DGRAM && ReuseAddr &&
      winsock::setsockopt(SocketHandle, SOL_SOCKET, SO_REUSEADDR, reinterpret_cast<const char*>(&on),
                          sizeof(on)) == SOCKET_ERROR) {
    ReportAndClose("setsockopt(SO_REUSEADDR)");
    return;
  }
  if (winsock::bind(SocketHandle, reinterpret_cast<const sockaddr*>(&RemoteAddress), sizeof(RemoteAddress)) !=
      0) {
    ReportAndClose("Bind");
    return;
  }
  ChangeState(wsBound);
  if (!still()) return;
  if (SocketType == SOCK_STREAM) {
    if (winsock::listen(SocketHandle, ListenBacklog) != 0) {
      SocketError("Listen");
      return;
    }
    ChangeState(wsListening);
    if (!still()) return;
  } else if (SocketType == SOCK_DGRAM) {
    if (MultiCast) {
      ip_mreq membership{};
      // Joins the group in MultiCastAddrStr on the interface of the bound address.
      membership.imr_multiaddr.s_addr = winsock::inet_addr(MultiCastAddrStr.c_str());
      membership.imr_interface.s_addr = RemoteAddress.sin_addr.s_addr;
      if (winsock::setsockopt(SocketHandle, IPPROTO_IP, IP_ADD_MEMBERSHIP,
                              reinterpret_cast<const char*>(&membership),
                              sizeof(membership)) == SOCKET_ERROR) {
        SocketError("setsockopt(IP_ADD_MEMBERSHIP)");
        return;
      }
    }
    ChangeState(wsListening);
    if (!still()) return;
    ChangeState(wsConnected);
    if (!still()) return;
    TriggerSessionConnectedLayer(0);
    if (!still()) return;
  } else if (SocketType == SOCK_RAW) {
    if (ComponentOptions.Has(wsoSIO_RCVALL)) {
      uint32_t in = 1, out = 0, returned = 0;
      // Linux has no receive-all switch: the call fails and the socket is closed.
      if (winsock::WSAIoctl(SocketHandle, SIO_RCVALL, &in, sizeof(in), &out, sizeof(out), &returned) ==
          SOCKET_ERROR) {
        ReportAndClose("WSAIoctl(SIO_RCVALL)");
        return;
      }
    }
    ChangeState(wsListening);
    if (!still()) return;
    ChangeState(wsConnected);
    if (!still()) return;
    TriggerSessionConnectedLayer(0);
    if (!still()) return;
  } else {
    SocketError("Listen: unexpected protocol.");
    return;
  }
  SelectMask = FD_READ | FD_WRITE | FD_ACCEPT | FD_CLOSE;
  if (winsock::WSAAsyncSelect(SocketHandle, HiddenWindow, WM_SOCKET_EVENT, SelectMask) != 0)
    SocketError("WSAASyncSelect");
}

SOCKET TCustomNetSocket::Accept() {
  // Only a listening socket accepts. The peer's address overwrites RemoteAddress, and the new
  // handle is returned for another socket to take over with Dup.
  if (FState != wsListening) {
    winsock::WSASetLastError(WSAEINVAL);
    SocketError("not a listening socket");
    return INVALID_SOCKET;
  }
  int len = sizeof(RemoteAddress);
  AcceptedHandle = winsock::accept(SocketHandle, reinterpret_cast<sockaddr*>(&RemoteAddress), &len);
  if (AcceptedHandle == INVALID_SOCKET) {
    SocketError("Accept");
    return INVALID_SOCKET;
  }
  return AcceptedHandle;
}

void TCustomNetSocket::Dup(SOCKET newHandle) {
  TakeHandle(newHandle, true);
}

void TCustomNetSocket::Adopt(SOCKET handle) {
  TakeHandle(handle, false);
}

void TCustomNetSocket::TakeHandle(SOCKET newHandle, bool readSizes) {
  // Handle 0 is refused like INVALID_SOCKET. Any current connection is closed with a state change
  // but no closed event. Dup also reads the buffer sizes and Adopt does not. When every step
  // succeeds, both end in the connected state with notifications on.
  if (newHandle == 0 || newHandle == INVALID_SOCKET) {
    winsock::WSASetLastError(WSAEINVAL);
    SocketError("Dup");
    return;
  }
  TAliveGuard alive(this);
  if (FState != wsClosed) {
    const SOCKET old = SocketHandle;
    SocketHandle = INVALID_SOCKET;
    if (old != INVALID_SOCKET && winsock::closesocket(old) != 0) {
      SocketError("Dup (closesocket)");
      return;
    }
    ChangeState(wsClosed);
    if (alive.Dead()) return;
  }
  CloseStrayHandle();
  // The adopted connection starts with nothing of the old one queued.
  DropSendQueue();
  SendQueueEmpty = true;
  SocketHandle = newHandle;
  ClosedEventFired = false;
  NotificationsPaused = false;
  if (readSizes && ReadBufferSizes() != 0) return;
  if (!SetLingerOption()) return;
  SelectMask = FD_READ | FD_WRITE | FD_CONNECT | FD_CLOSE;
  if (winsock::WSAAsyncSelect(SocketHandle, HiddenWindow, WM_SOCKET_EVENT, SelectMask) != 0) {
    SocketError("WSAAsyncSelect");
    return;
  }
  SetStateConnected();
}

SOCKET TCustomNetSocket::DetachHandle() {
  // Gives the handle away only while connected with an empty send queue; otherwise the result is
  // INVALID_SOCKET. The state moves to closed without closesocket or a closed event, and the
  // caller owns the handle from then on.
  if (FState != wsConnected || SocketHandle == INVALID_SOCKET || !SendQueueEmpty) return INVALID_SOCKET;
  const SOCKET handle = SocketHandle;
  // The old window hears nothing more of it; what it was sent already is dropped.
  winsock::WSAAsyncSelect(handle, HiddenWindow, 0, 0);
  SocketHandle = INVALID_SOCKET;
  ChangeState(wsClosed);
  return handle;
}

}  // namespace quarrion
