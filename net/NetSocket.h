// The asynchronous socket component: a TCP/UDP/raw IPv4 socket that never blocks,
// turns the readiness notifications of its own hidden window into events of its
// owner, queues what it sends, can reach its target through a SOCKS 4/4A/5 proxy,
// can deliver whole lines, and can wait for a flag while pumping messages.
// Owns its hidden window, its socket handle, its send queue and its line buffer.
#pragma once

#include <sys/time.h>

#include <cstdint>
#include <deque>
#include <exception>
#include <functional>
#include <initializer_list>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "net/NetSockBuf.h"
#include "net/NetWinsock.h"
#include "platform/MessageQueue.h"

namespace quarrion {

using platform::INVALID_SOCKET;
using platform::SOCKET;

// --- Messages of the hidden window ----------------------------------------------------

constexpr platform::UINT WM_SOCKET_EVENT = platform::WM_USER + 1;
constexpr platform::UINT WM_HOST_BY_NAME_DONE = platform::WM_USER + 2;
constexpr platform::UINT WM_HOST_BY_ADDR_DONE = platform::WM_USER + 3;
constexpr platform::UINT WM_SOCKET_CLOSE_LATER = platform::WM_USER + 4;
constexpr platform::UINT WM_SOCKET_FREE_LATER = platform::WM_USER + 5;
constexpr platform::UINT WM_SOCKET_TEST_EXCEPTION = platform::WM_USER + 6;
constexpr platform::UINT WM_LINE_DATA_PENDING = platform::WM_USER + 20;

// The answer of the synchronous waits when they are given up.
constexpr int kWaitAbandoned = 12001;

// --- Enumerations (names and order are part of the interface) -----------------------------

enum TSocketState {
  wsInvalidState,
  wsOpened,
  wsBound,
  wsConnecting,
  wsSocksConnected,
  wsConnected,
  wsAccepting,
  wsListening,
  wsClosed
};

enum TSocketSendFlags { wsSendNormal, wsSendUrgent };

enum TSocketLingerOnOff { wsLingerOff, wsLingerOn, wsLingerNoSet };

enum TNetSocketOption { wsoNoReceiveLoop, wsoTcpNoDelay, wsoSIO_RCVALL };

// A set of TNetSocketOption.
class TNetSocketOptions {
 public:
  TNetSocketOptions() = default;
  TNetSocketOptions(std::initializer_list<TNetSocketOption> options) {
    for (TNetSocketOption o : options) Include(o);
  }
  bool Has(TNetSocketOption o) const { return (Bits_ & Bit(o)) != 0; }
  void Include(TNetSocketOption o) { Bits_ |= Bit(o); }
  void Exclude(TNetSocketOption o) { Bits_ &= static_cast<uint8_t>(~Bit(o)); }
  bool Empty() const { return Bits_ == 0; }
  bool operator==(const TNetSocketOptions&) const = default;

 private:
  static uint8_t Bit(TNetSocketOption o) { return static_cast<uint8_t>(1u << static_cast<unsigned>(o)); }
  uint8_t Bits_ = 0;
};

enum TSocksAuthentication { socksNoAuthentication, socksAuthenticateUsercode };

enum TSocksAuthState { socksAuthStart, socksAuthSuccess, socksAuthFailure, socksAuthNotRequired };

// --- Events (fired only when bound; the sender is the socket) -------------------------------

class TCustomNetSocket;

using TChangeState =
    std::function<void(TCustomNetSocket* sender, TSocketState oldState, TSocketState newState)>;
using TSessionConnected = std::function<void(TCustomNetSocket* sender, uint16_t errCode)>;
using TSessionAvailable = std::function<void(TCustomNetSocket* sender, uint16_t errCode)>;
using TDataAvailable = std::function<void(TCustomNetSocket* sender, uint16_t errCode)>;
using TDataSent = std::function<void(TCustomNetSocket* sender, uint16_t errCode)>;
using TSendData = std::function<void(TCustomNetSocket* sender, int bytesSent)>;
using TSessionClosed = std::function<void(TCustomNetSocket* sender, uint16_t errCode)>;
using TDnsLookupDone = std::function<void(TCustomNetSocket* sender, uint16_t errCode)>;
using TNotifyEvent = std::function<void(TCustomNetSocket* sender)>;
using TBgExceptionEvent =
    std::function<void(TCustomNetSocket* sender, const std::exception& e, bool& canClose)>;
using TSocksErrorEvent = std::function<void(TCustomNetSocket* sender, int error, const std::string& msg)>;
using TSocksAuthStateEvent = std::function<void(TCustomNetSocket* sender, TSocksAuthState authState)>;
using TLineLimitEvent = std::function<void(TCustomNetSocket* sender, int rcvdLength, bool& clearData)>;

// --- Plain functions --------------------------------------------------------------------------

// English text of a WinSock error number; "Not a WinSock error" for any other.
std::string WinsockErrorText(int code);
// This host's name; raises ESocketException "Winsock.GetHostName failed".
std::string GetLocalHostName();
// IPv4 address (network order) of a dotted address or host name; raises ESocketException.
uint32_t NetSocketResolveHost(std::string_view host);
// Port number (host order) of a number or service name; raises ESocketException.
int NetSocketResolvePort(std::string_view port, std::string_view proto);
// Protocol number of a number or protocol name; raises ESocketException.
int NetSocketResolveProto(std::string_view proto);
// Four decimal parts below 256 separated by dots; trailing blanks allowed.
bool IsDottedIPv4(std::string_view s);
// Leading blanks skipped, then decimal digits up to the first non-digit; no sign.
int atoi(std::string_view s);
bool IsDigit(char c);

// A window procedure forwarding every message to `method`, for the clients' own
// hidden windows; FreeObjectWindowProc releases what it holds.
platform::WNDPROC AllocateObjectWindowProc(platform::TWndMethod method);
void FreeObjectWindowProc(platform::WNDPROC& proc);

// --- The socket core ----------------------------------------------------------------------------

// Ownership: a socket is owned by whoever created it, normally through a
// std::unique_ptr. Release() hands it over to itself instead: it is deleted from
// its own message loop, and its creator must let go of it (unique_ptr::release)
// and never touch it again. An event handler may close, reconnect or even delete
// its socket; the socket notices and touches nothing of itself afterwards.
// A socket belongs to the thread that created it; all its events run there.
class TCustomNetSocket {
 public:
  TCustomNetSocket();
  virtual ~TCustomNetSocket();
  TCustomNetSocket(const TCustomNetSocket&) = delete;
  TCustomNetSocket& operator=(const TCustomNetSocket&) = delete;

  // --- Properties ---
  TSocketState State() const { return FState; }
  int LastError() const { return FLastError; }
  int64_t ReadCount() const { return FReadCount; }
  int RcvdCount() { return GetRcvdCount(); }

  std::string Addr() const { return FAddrStr; }
  void SetAddr(std::string_view value);
  std::string Port() const { return FPortStr; }
  virtual void SetPort(std::string_view value);
  std::string Proto() const { return FProtoStr; }
  virtual void SetProto(std::string_view value);
  std::string LocalAddr() const { return FLocalAddr; }
  void SetLocalAddr(std::string_view value);
  std::string LocalPort() const { return FLocalPortStr; }
  void SetLocalPort(std::string_view value);
  std::string PeerAddr() { return GetPeerAddr(); }
  std::string PeerPort() { return GetPeerPort(); }
  std::string DnsResult() const { return FDnsResult; }
  const std::vector<std::string>& DnsResultList() const { return FDnsResultList; }
  TSocketSendFlags SendFlags();
  void SetSendFlags(TSocketSendFlags value);
  // The WinSock version bytes, shared by all sockets.
  uint8_t ReqVerLow() const;
  void SetReqVerLow(uint8_t value);
  uint8_t ReqVerHigh() const;
  void SetReqVerHigh(uint8_t value);

  // false: waits pump the application's messages; true: the socket pumps its own
  // thread's queue and notices WM_QUIT itself.
  bool MultiThreaded = false;
  TNetSocketOptions ComponentOptions;
  int ListenBacklog = 5;
  bool ReuseAddr = false;
  bool MultiCast = false;
  std::string MultiCastAddrStr;
  int MultiCastIpTTL = 1;
  TSocketLingerOnOff LingerOnOff = wsLingerOn;
  int LingerTimeout = 0;

  // --- Events ---
  TDataAvailable OnDataAvailable;
  TDataSent OnDataSent;
  TSendData OnSendData;
  TSessionClosed OnSessionClosed;
  TSessionAvailable OnSessionAvailable;
  TSessionConnected OnSessionConnected;
  TChangeState OnChangeState;
  TDnsLookupDone OnDnsLookupDone;
  TNotifyEvent OnError;
  TBgExceptionEvent OnBgException;

  // --- Opening, closing ---
  virtual void Connect();
  virtual void Listen();
  virtual SOCKET Accept();
  virtual void Dup(SOCKET newHandle);
  // Takes over a connection that DetachHandle gave out in this process: as Dup,
  // without asking the system for the buffer sizes once more for every item
  // that reuses a connection; the connection's maker read them already.
  void Adopt(SOCKET handle);
  // Hands an open connection to another owner: its notifications stop, nothing
  // queued for it remains, and this socket is closed without closing the handle.
  // INVALID_SOCKET (and nothing changed) unless connected with nothing left to send.
  SOCKET DetachHandle();
  virtual void Close();
  virtual void CloseDelayed();
  virtual void Release();
  virtual void Abort();
  virtual void ShutDown(int how);
  virtual int Pause();
  virtual int Resume();
  // Applies LingerOnOff and LingerTimeout to the current handle; false when refused.
  bool SetLingerOption();

  // --- Sending ---
  virtual int Send(const void* data, int len);
  virtual int SendStr(std::string_view text);
  virtual int SendTo(const sockaddr* dest, int destLen, const void* data, int len);
  virtual void QueueSendData(const void* data, int len);
  virtual void Flush();

  // --- Receiving ---
  virtual int Receive(void* buffer, int len);
  virtual std::string ReceiveStr();
  virtual int ReceiveFrom(void* buffer, int bufferSize, sockaddr* from, int* fromLen);
  virtual void WaitForClose();

  // --- Lookups and names ---
  virtual void DnsLookup(std::string_view hostName);
  virtual void ReverseDnsLookup(std::string_view hostAddr);
  virtual void CancelDnsLookup();
  virtual std::string GetPeerAddr();
  virtual std::string GetPeerPort();
  virtual int GetPeerName(sockaddr* name, int* nameLen);
  virtual std::string GetLocalPortText();
  virtual std::string GetLocalAddrText();
  virtual int GetSockName(sockaddr* name, int* nameLen);

  // --- Messages ---
  virtual void ProcessMessages();
  // Handles one message of this thread's queue; false when there was none.
  bool ProcessMessage();
  // Handles messages until the queue is empty.
  void PumpPendingMessages();

  static bool TimerIsSet(const timeval& tv) { return tv.tv_sec != 0 || tv.tv_usec != 0; }
  static void TimerClear(timeval& tv) { tv.tv_sec = 0, tv.tv_usec = 0; }
  static bool TimerCmp(const timeval& tv, const timeval& uv, bool equal) {
    const bool same = tv.tv_sec == uv.tv_sec && tv.tv_usec == uv.tv_usec;
    return equal ? same : !same;
  }

 protected:
  // Tells whether the object still exists after an event handler ran: a handler
  // may delete its socket, after which nothing of it may be touched.
  class TAliveGuard {
   public:
    explicit TAliveGuard(const TCustomNetSocket* socket) : Life_(socket->FLife) {}
    bool Dead() const { return Life_.expired(); }

   private:
    std::weak_ptr<const char> Life_;
  };

  virtual void WndProc(platform::TMessage& msg);
  virtual void CreateHiddenWindow();
  virtual void DestroyHiddenWindow();
  virtual void TryToSend();
  virtual void ResetToDefaults();
  virtual void CloseHandleAndNotify(bool shutdown, uint16_t error);
  virtual void AbortNow(uint16_t error);
  virtual int GetRcvdCount();
  // Binds to LocalAddr:LocalPort and reads back the port bound; false when refused.
  virtual bool BindSocket();
  virtual int SendOnce(const void* data, int len);
  virtual void RaiseException(const std::string& msg);
  template <typename... Args>
  void RaiseExceptionFmt(const char* fmt, Args... args) {
    RaiseException(Format(fmt, args...));
  }
  virtual void HandleEventException(const std::exception& e);
  virtual bool TriggerDataAvailable(uint16_t error);
  virtual void TriggerSessionAvailable(uint16_t error);
  virtual void TriggerSessionConnectedLayer(uint16_t error);
  virtual void TriggerSessionConnected(uint16_t error);
  virtual void TriggerSessionClosed(uint16_t error);
  virtual void TriggerDataSent(uint16_t error);
  virtual void TriggerChangeState(TSocketState oldState, TSocketState newState);
  virtual void TriggerDnsLookupDone(uint16_t error);
  virtual void TriggerError();
  virtual int RecvRaw(void* buffer, int len, int flags);
  // The connection under the receive paths: recv and the count of bytes waiting
  // (0 or SOCKET_ERROR). Only a test without a network puts something else here.
  virtual int TransportRecv(void* buffer, int len, int flags);
  virtual int TransportPending(unsigned long& count);
  virtual int RecvFromRaw(void* buffer, int len, int flags, sockaddr* from, int* fromLen);
  virtual void HandleConnectNotification(uint16_t error);
  virtual void HandleReadNotification(uint16_t error);
  virtual void HandleWriteNotification(uint16_t error);
  virtual void HandleAcceptNotification(uint16_t error);
  virtual void HandleCloseNotification(uint16_t error);
  virtual void SetStateConnected();

  // Runs fn; an exception escaping it goes to HandleEventException (unless the
  // object died meanwhile). Every message handler runs through here.
  void GuardedDispatch(const std::function<void()>& fn);
  // Builds the "Error n in function ..." report from WinSock's last error.
  void SocketError(const std::string& functionName);
  void ChangeState(TSocketState newState);
  void ReceiveLoop(uint16_t error, TNetSocketOptions options);
  void DropSendQueue();
  // Marks the object as going away: no event fires any more and every guard sees it.
  void MarkDestroying();
  bool Destroying() const { return FDestroying; }
  std::weak_ptr<const char> LifeToken() const { return FLife; }
  // Waits (with a short deadline) for one message and handles it; false when the
  // wait must be given up (quit, application terminating, object gone).
  bool WaitOneMessage();
  // A handle made by an opening that failed before the socket left wsClosed.
  void CloseStrayHandle();
  void SetTarget(std::string_view value, std::string& text, bool& assigned, bool& resolved, const char* name);
  // An opening that failed after its report: the owner learns it the way it
  // learns every connection's end, from the message loop.
  void DeliverOpenFailure(int error);
  // The target's address or port could not be resolved while connecting:
  // reported, and delivered as a connection end to an OnError owner.
  void ConnectTargetFailed(const std::exception& e, const TAliveGuard& alive);
  // Reports a failure of Listen and closes the handle, even when the report raises.
  void ReportAndClose(const std::string& functionName);

  static std::string Format(const char* fmt, ...) __attribute__((format(printf, 1, 2)));

  // --- Internal state ---
  platform::HWND HiddenWindow = 0;
  std::shared_ptr<platform::HOSTENT> HostEntryBuffer;
  bool EarlyLookupReply = false;
  platform::TMessage SavedLookupMessage{};
  platform::ASYNCHANDLE LookupRequest = 0;
  SOCKET SocketHandle = INVALID_SOCKET;
  SOCKET AcceptedHandle = INVALID_SOCKET;
  std::string FAddrStr;
  std::string FPortStr;
  std::string FProtoStr;
  std::string FLocalAddr;
  std::string FLocalPortStr;
  bool AddrAssigned = false;
  bool AddrResolved = false;
  bool PortAssigned = false;
  bool PortResolved = false;
  bool ProtoAssigned = false;
  bool ProtoResolved = false;
  bool LocalPortResolved = false;
  int ProtoNumber = 6;
  int PortNumber = 0;
  int LocalPortNumber = 0;
  int AddressFamily = AF_INET;
  int SocketType = SOCK_STREAM;
  int SocketSndBufSize = 0;
  int SocketRcvBufSize = 0;
  std::deque<std::unique_ptr<TBuffer>> SendQueue;
  int SendBlockSize = 1460;
  bool SendQueueEmpty = true;
  bool NotificationsPaused = false;
  bool ClosedEventFired = false;
  bool QuitSeen = false;
  long SelectMask = 0;
  sockaddr_in RemoteAddress{};
  int SendFlagsValue = 0;

  TSocketState FState = wsClosed;
  int FLastError = 0;
  int64_t FReadCount = 0;
  std::string FDnsResult;
  std::vector<std::string> FDnsResultList;
  // Bytes handed out by any receive layer; a pass of the receive loop that moves
  // it has made progress.
  uint64_t RecvProgress = 0;

 private:
  void WMSocketEvent(platform::TMessage& msg);
  void WMLookupByNameDone(platform::TMessage& msg);
  void WMLookupByAddrDone(platform::TMessage& msg);
  void TakeHandle(SOCKET newHandle, bool readSizes);
  int ReadBufferSizes();  // 0 or the failing option's report already made: -1
  // The parts of Connect: the checks that raise, the target's resolution, the
  // options of a datagram (with multicast) or a stream socket.
  class TOpening;
  bool CheckConnectable();
  bool ResolveConnectTarget(const TAliveGuard& alive);
  bool SetDatagramOptions(TOpening& opening);
  bool SetMulticastOptions(TOpening& opening);
  bool SetStreamOptions(TOpening& opening);

  std::shared_ptr<const char> FLife = std::make_shared<const char>('\0');
  std::shared_ptr<TCustomNetSocket*> WindowSlot;
  bool FDestroying = false;
  bool InTryToSend = false;
  bool OpenFailurePending = false;
  // Changes whenever the queue is dropped, so a send loop notices it lost its block.
  uint64_t SendQueueGeneration = 0;
  std::shared_ptr<platform::HOSTENT> LookupEntry;
};

// --- SOCKS layer -----------------------------------------------------------------------------

// Reaches the target through a SOCKS 4, 4A or 5 proxy: Connect opens the proxy
// connection and the negotiation runs inside the socket's own data events; the
// owner sees OnSessionConnected only once the proxy has granted the connection.
class TCustomSocksNetSocket : public TCustomNetSocket {
 public:
  TCustomSocksNetSocket();
  ~TCustomSocksNetSocket() override;

  std::string SocksServer() const { return FSocksServer; }
  virtual void SetSocksServer(std::string_view value);
  std::string SocksPort() const { return FSocksPort; }
  virtual void SetSocksPort(std::string_view value);
  std::string SocksLevel() const { return FSocksLevel; }
  void SetSocksLevel(std::string_view value);
  std::string SocksUsercode;
  std::string SocksPassword;
  TSocksAuthentication SocksAuthentication = socksNoAuthentication;

  TSessionConnected OnSocksConnected;
  TSocksErrorEvent OnSocksError;
  TSocksAuthStateEvent OnSocksAuthState;

  void Connect() override;
  void Listen() override;

  // The largest reply: a SOCKS 5 grant with a 255-byte bound host name.
  static constexpr int kSocksBufferSize = 512;

 protected:
  virtual void TriggerSocksConnected(uint16_t errCode);
  virtual void TriggerSocksError(int error, const std::string& msg);
  void TriggerSocksAuthState(TSocksAuthState state);

  void ResetToDefaults() override;
  int GetRcvdCount() override;
  bool TriggerDataAvailable(uint16_t error) override;
  void TriggerSessionConnectedLayer(uint16_t error) override;
  void TriggerSessionClosed(uint16_t error) override;
  int RecvRaw(void* buffer, int len, int flags) override;

  // Where the exchange with the proxy stands.
  enum class TSocksState : uint8_t {
    Idle,          // no exchange: the socket carries the target's stream
    MethodReply,   // connecting to the proxy, then (SOCKS 5) waiting for its choice of method
    AuthReply,     // user name and password sent, waiting for the verdict
    ConnectReply,  // the connect request sent, waiting for the grant
  };

  bool Socks4() const { return !FSocksLevel.empty() && FSocksLevel[0] == '4'; }
  // Reads more of the reply into SocksBuffer, at most up to `limit` bytes in it.
  void SocksReadReply(int limit);
  // The proxy's answers, one per state.
  void SocksMethodReply();
  void SocksAuthReply();
  void Socks4ConnectReply();
  void Socks5ConnectReply();
  void SocksDoAuthenticate();
  void SocksDoRequest();
  void SocksFailed(int error, const std::string& msg);
  void SocksGranted(int replyLength);
  void SocksSend(const std::string& bytes);

  TSocksState SocksState = TSocksState::Idle;
  bool SocksServerAssigned = false;
  bool SocksPortAssigned = false;
  int SocksAuthMethod = 0;
  unsigned char SocksBuffer[kSocksBufferSize] = {};
  int SocksReceived = 0;
  int SocksLeftover = 0;
  int SocksLeftoverPos = 0;

 private:
  void ResetSocks();

  std::string FSocksServer;
  std::string FSocksPort;
  std::string FSocksLevel = "5";
};

// --- Line mode ------------------------------------------------------------------------------

// Delivers received data one whole line (line end included) per OnDataAvailable
// when LineMode is on; can echo received bytes and apply backspace/tab editing.
class TCustomLineNetSocket : public TCustomSocksNetSocket {
 public:
  TCustomLineNetSocket();
  ~TCustomLineNetSocket() override;

  bool LineMode() const { return FLineMode; }
  virtual void SetLineMode(bool value);
  std::string LineEnd = "\r\n";
  int LineLimit = 65536;
  bool LineEcho = false;
  bool LineEdit = false;
  TLineLimitEvent OnLineLimitExceeded;

  virtual int SendLine(std::string_view text);

 protected:
  virtual void TriggerLineLimitExceeded(int rcvdLength, bool& clearData);
  virtual void ScanForLineEnd(int& len);

  void WndProc(platform::TMessage& msg) override;
  int GetRcvdCount() override;
  bool TriggerDataAvailable(uint16_t error) override;
  void TriggerSessionClosed(uint16_t error) override;
  int RecvRaw(void* buffer, int len, int flags) override;

  void WMTriggerDataAvailable();
  // Offers the complete lines in the buffer, searching from `start`.
  void DeliverLines(int start);
  // Offers the line at the front (LineLength bytes) until it is taken.
  void OfferLine();
  void EnsureLineBuffer(int size);
  void DropLineFront(int count);

  std::vector<char> LineBuffer;
  int LineBufferSize = 0;
  int LineBufferCount = 0;
  int LineLength = 0;
  bool LineDelivered = false;
  bool ClearOnLimit = false;

 private:
  bool FLineMode = false;
  // Set when the mode changed: the buffered bytes were never searched for the
  // line end, so the next search starts at the beginning.
  bool LineRescan = false;
  std::string LineSearchEnd = "\r\n";
  bool InLineDelivery = false;
  // Changes whenever the buffer is freed, so a delivery loop notices it.
  uint64_t LineBufferGeneration = 0;
};

// --- Synchronous wait -------------------------------------------------------------------------

class TCustomSyncNetSocket : public TCustomLineNetSocket {
 public:
  // Clears doneFlag, runs proc (which starts something that sets the flag when
  // done) and waits for the flag. 0, or kWaitAbandoned when the wait was given up.
  virtual int Synchronize(const std::function<void()>& proc, bool& doneFlag);
  // Pumps messages until doneFlag is set: 0, or kWaitAbandoned on quit/terminate.
  virtual int WaitUntilReady(bool& doneFlag);
};

// The class the HTTP and FTP clients create.
class TNetSocket : public TCustomSyncNetSocket {
 public:
  TNetSocket() = default;
};

}  // namespace quarrion
