// The sockets interface the network code is written against: WinSock's calls,
// constants and error numbers over BSD sockets. Owns the socket-id table (ids are
// unique and never reused; descriptors stay inside), the readiness watcher thread
// behind WSAAsyncSelect, the resolver threads behind the asynchronous lookups and
// the per-thread last error. No call ever raises SIGPIPE or blocks in a close.
#pragma once

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/ioctl.h>
#include <sys/socket.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/MessageQueue.h"

// glibc turns the byte-order calls into macros when optimising; the shim offers
// them as functions of its own, so the macros must not rewrite their names.
#undef htons
#undef ntohs
#undef htonl
#undef ntohl

namespace platform {

// --- Basic types --------------------------------------------------------------------

// A socket id. Unique for the life of the process and never reused, so a late
// notification about a closed socket can never be taken for a newer one.
using SOCKET = uint64_t;
inline constexpr SOCKET INVALID_SOCKET = ~SOCKET{0};
inline constexpr int SOCKET_ERROR = -1;

// Handle of an asynchronous lookup; 0 means the request could not be started.
using ASYNCHANDLE = uint64_t;

// --- Start-up -------------------------------------------------------------------------

inline constexpr int WSADESCRIPTION_LEN = 256;
inline constexpr int WSASYS_STATUS_LEN = 128;

struct WSADATA {
  uint16_t wVersion = 0;      // the version granted (low byte major, high byte minor)
  uint16_t wHighVersion = 0;  // the highest version this shim offers (2.2)
  char szDescription[WSADESCRIPTION_LEN + 1] = {};
  char szSystemStatus[WSASYS_STATUS_LEN + 1] = {};
  uint16_t iMaxSockets = 0;
  uint16_t iMaxUdpDg = 0;
  char* lpVendorInfo = nullptr;
};

// Starts the interface for the caller; calls are counted and every successful one
// needs its WSACleanup. The low byte of `versionRequested` is the major version,
// the high byte the minor one. A major version of 0 is refused with
// WSAVERNOTSUPPORTED (nothing is started); 1.0 and 1.1 are granted as asked, 1.x
// above 1.1 as 1.1, and anything from 2.0 up as asked up to 2.2. Returns 0 or the
// error number (WSAStartup does not use the last error). `data` may be null.
int WSAStartup(uint16_t versionRequested, WSADATA* data);
// Ends one start-up. The last one closes every socket still open (as a reset),
// cancels every lookup and stops the watcher thread. Without a start-up:
// SOCKET_ERROR and WSANOTINITIALISED.
int WSACleanup();
// Number of start-ups not yet ended (for tests and diagnostics).
int WSAStartupCount();

// Every call below that needs a started interface fails with WSANOTINITIALISED
// before WSAStartup: the socket calls, the lookups, gethostname. The conversions
// (inet_addr, inet_ntoa, byte order) and the last-error calls work always.

// --- Errors -------------------------------------------------------------------------

// The per-thread last error, WinSock numbering. Set by every failing call.
int WSAGetLastError();
void WSASetLastError(int error);

inline constexpr int WSABASEERR = 10000;
inline constexpr int WSAEINTR = 10004;
inline constexpr int WSAEBADF = 10009;
inline constexpr int WSAEACCES = 10013;
inline constexpr int WSAEFAULT = 10014;
inline constexpr int WSAEINVAL = 10022;
inline constexpr int WSAEMFILE = 10024;
inline constexpr int WSAEWOULDBLOCK = 10035;
inline constexpr int WSAEINPROGRESS = 10036;
inline constexpr int WSAEALREADY = 10037;
inline constexpr int WSAENOTSOCK = 10038;
inline constexpr int WSAEDESTADDRREQ = 10039;
inline constexpr int WSAEMSGSIZE = 10040;
inline constexpr int WSAEPROTOTYPE = 10041;
inline constexpr int WSAENOPROTOOPT = 10042;
inline constexpr int WSAEPROTONOSUPPORT = 10043;
inline constexpr int WSAESOCKTNOSUPPORT = 10044;
inline constexpr int WSAEOPNOTSUPP = 10045;
inline constexpr int WSAEPFNOSUPPORT = 10046;
inline constexpr int WSAEAFNOSUPPORT = 10047;
inline constexpr int WSAEADDRINUSE = 10048;
inline constexpr int WSAEADDRNOTAVAIL = 10049;
inline constexpr int WSAENETDOWN = 10050;
inline constexpr int WSAENETUNREACH = 10051;
inline constexpr int WSAENETRESET = 10052;
inline constexpr int WSAECONNABORTED = 10053;
inline constexpr int WSAECONNRESET = 10054;
inline constexpr int WSAENOBUFS = 10055;
inline constexpr int WSAEISCONN = 10056;
inline constexpr int WSAENOTCONN = 10057;
inline constexpr int WSAESHUTDOWN = 10058;
inline constexpr int WSAETOOMANYREFS = 10059;
inline constexpr int WSAETIMEDOUT = 10060;
inline constexpr int WSAECONNREFUSED = 10061;
inline constexpr int WSAELOOP = 10062;
inline constexpr int WSAENAMETOOLONG = 10063;
inline constexpr int WSAEHOSTDOWN = 10064;
inline constexpr int WSAEHOSTUNREACH = 10065;
inline constexpr int WSAENOTEMPTY = 10066;
inline constexpr int WSAEPROCLIM = 10067;
inline constexpr int WSAEUSERS = 10068;
inline constexpr int WSAEDQUOT = 10069;
inline constexpr int WSAESTALE = 10070;
inline constexpr int WSAEREMOTE = 10071;
inline constexpr int WSASYSNOTREADY = 10091;
inline constexpr int WSAVERNOTSUPPORTED = 10092;
inline constexpr int WSANOTINITIALISED = 10093;
inline constexpr int WSAEDISCON = 10101;
inline constexpr int WSAHOST_NOT_FOUND = 11001;
inline constexpr int WSATRY_AGAIN = 11002;
inline constexpr int WSANO_RECOVERY = 11003;
inline constexpr int WSANO_DATA = 11004;

// The one translation from errno to the WinSock number (0 stays 0; an errno with
// no counterpart in the table becomes WSAEINVAL).
int WSAErrorFromErrno(int err);
// The WinSock number for a getaddrinfo/getnameinfo result (EAI_*).
int WSAErrorFromEai(int eai);

// --- Network events (WSAAsyncSelect) --------------------------------------------------

inline constexpr long FD_READ = 0x01;
inline constexpr long FD_WRITE = 0x02;
inline constexpr long FD_OOB = 0x04;
inline constexpr long FD_ACCEPT = 0x08;
inline constexpr long FD_CONNECT = 0x10;
inline constexpr long FD_CLOSE = 0x20;
inline constexpr long FD_ALL_EVENTS = 0x3F;

// lParam of a network-event message: low word the event, high word the error.
constexpr LPARAM WSAMAKESELECTREPLY(uint16_t event, uint16_t error) {
  return MAKELPARAM(event, error);
}
constexpr uint16_t WSAGETSELECTEVENT(LPARAM lParam) {
  return LOWORD(static_cast<uint64_t>(lParam));
}
constexpr uint16_t WSAGETSELECTERROR(LPARAM lParam) {
  return HIWORD(static_cast<uint64_t>(lParam));
}

// lParam of a lookup-done message: low word the buffer length the entry needs in
// WinSock's layout, high word the error.
constexpr LPARAM WSAMAKEASYNCREPLY(uint16_t buflen, uint16_t error) {
  return MAKELPARAM(buflen, error);
}
constexpr uint16_t WSAGETASYNCBUFLEN(LPARAM lParam) {
  return LOWORD(static_cast<uint64_t>(lParam));
}
constexpr uint16_t WSAGETASYNCERROR(LPARAM lParam) {
  return HIWORD(static_cast<uint64_t>(lParam));
}

// --- Other constants --------------------------------------------------------------------

// shutdown() directions.
inline constexpr int SD_RECEIVE = 0;
inline constexpr int SD_SEND = 1;
inline constexpr int SD_BOTH = 2;

// WSAIoctl control code for receiving every packet on a raw socket. Linux has no
// such switch; WSAIoctl answers it with WSAEOPNOTSUPP.
inline constexpr uint32_t SIO_RCVALL = 0x98000001u;

// Size WinSock reserves for a host entry returned by the asynchronous lookups.
inline constexpr int MAXGETHOSTSTRUCT = 1024;

// SO_LINGER value in WinSock's shape: two 16-bit fields (4 bytes). setsockopt and
// getsockopt with SO_LINGER take this record (a POSIX `struct linger` is accepted
// too, recognised by its length).
struct LINGER {
  uint16_t l_onoff = 0;
  uint16_t l_linger = 0;
};

// Option levels and names are the platform's own: SOL_SOCKET, SO_REUSEADDR,
// SO_KEEPALIVE, SO_LINGER, SO_SNDBUF, SO_RCVBUF, SO_BROADCAST, SO_ERROR, SO_TYPE
// (level SOL_SOCKET); TCP_NODELAY (IPPROTO_TCP); IP_MULTICAST_TTL, IP_MULTICAST_IF,
// IP_MULTICAST_LOOP, IP_ADD_MEMBERSHIP, IP_DROP_MEMBERSHIP, IP_TTL (IPPROTO_IP) from
// <sys/socket.h> and <netinet/in.h>. Values keep WinSock's shapes: a BOOL is a
// 4-byte int (any non-zero is on, -1 included), IP_MULTICAST_TTL a 4-byte int or
// one byte, IP_MULTICAST_IF a 4-byte in_addr, IP_ADD_MEMBERSHIP an 8-byte ip_mreq.
// ioctlsocket commands are FIONBIO and FIONREAD from <sys/ioctl.h>; send flags
// MSG_OOB and MSG_PEEK from <sys/socket.h>.

// --- Database entries ----------------------------------------------------------------

// Host entry of the lookups: our own record, owned by whoever holds it. For
// gethostbyname it lives in per-thread storage until the same thread's next call.
struct HOSTENT {
  std::string h_name;                  // official name
  std::vector<std::string> h_aliases;  // other names
  int16_t h_addrtype = AF_INET;
  int16_t h_length = 4;
  std::vector<in_addr> h_addr_list;  // IPv4 addresses in network order, resolver's order

  void Clear() { *this = HOSTENT{}; }
};

// Service entry (per-thread storage, valid until the thread's next getservbyname).
struct SERVENT {
  std::string s_name;
  std::vector<std::string> s_aliases;
  uint16_t s_port = 0;  // network byte order, as WinSock hands it
  std::string s_proto;
};

// Protocol entry (per-thread storage, valid until the thread's next getprotobyname).
struct PROTOENT {
  std::string p_name;
  std::vector<std::string> p_aliases;
  int16_t p_proto = 0;
};

// --- Socket calls -------------------------------------------------------------------------
// Names and parameter shapes follow WinSock. Address lengths are ints (in-out where
// WinSock has them in-out). Only AF_INET is supported. Sockets start blocking, as in
// WinSock; WSAAsyncSelect (or FIONBIO) makes them non-blocking.

SOCKET socket(int af, int type, int protocol);
int bind(SOCKET s, const sockaddr* name, int namelen);
int listen(SOCKET s, int backlog);
// The accepted socket inherits the listening socket's WSAAsyncSelect (window,
// message and events), as WinSock does; FD_WRITE is then reported for it.
SOCKET accept(SOCKET s, sockaddr* addr, int* addrlen);
// On a non-blocking socket: SOCKET_ERROR with WSAEWOULDBLOCK while the connection
// is made; completion arrives as FD_CONNECT. A connection that fails at once
// (refused, unreachable ...) also answers WSAEWOULDBLOCK and the failure arrives
// later as FD_CONNECT carrying its error, so callers have one path for both.
int connect(SOCKET s, const sockaddr* name, int namelen);
// Never raises SIGPIPE. A would-block arms FD_WRITE, and so does a stream send that
// takes only part of the bytes (Linux does that where WinSock would have blocked).
int send(SOCKET s, const char* buf, int len, int flags);
int sendto(SOCKET s, const char* buf, int len, int flags, const sockaddr* to, int tolen);
// Any call re-enables FD_READ (FD_OOB with MSG_OOB). 0 = the peer closed gracefully;
// a reset reads as SOCKET_ERROR with WSAECONNRESET once the data before it is read.
int recv(SOCKET s, char* buf, int len, int flags);
int recvfrom(SOCKET s, char* buf, int len, int flags, sockaddr* from, int* fromlen);
int shutdown(SOCKET s, int how);
// Frees the id at once and drops its notifications not yet delivered. Linger on with
// 0 seconds resets the connection; linger on with a timeout closes gracefully in the
// background instead of blocking the caller.
int closesocket(SOCKET s);
int setsockopt(SOCKET s, int level, int optname, const char* optval, int optlen);
int getsockopt(SOCKET s, int level, int optname, char* optval, int* optlen);
int getsockname(SOCKET s, sockaddr* name, int* namelen);
int getpeername(SOCKET s, sockaddr* name, int* namelen);
// FIONBIO (*argp non-zero = non-blocking; refused with WSAEINVAL while the socket is
// async-selected and *argp is 0) and FIONREAD (bytes readable now).
int ioctlsocket(SOCKET s, long cmd, unsigned long* argp);
// SIO_RCVALL and every other code: SOCKET_ERROR with WSAEOPNOTSUPP (WSAENOTSOCK for
// an unknown socket). The overlapped arguments must be null.
int WSAIoctl(SOCKET s, uint32_t ioControlCode, void* inBuffer, uint32_t inBufferLen, void* outBuffer,
             uint32_t outBufferLen, uint32_t* bytesReturned, void* overlapped = nullptr,
             void* completionRoutine = nullptr);

// Makes the socket non-blocking and reports its network events to `hwnd` as message
// `msg`, one event per message: wParam = the socket id, lParam =
// WSAMAKESELECTREPLY(event, error). Rules (WinSock's):
// - FD_READ when data can be read; again only after a recv/recvfrom, and then at once
//   if data remains.
// - FD_WRITE when the socket is first connected (connect done, or accepted) and after
//   a send that would block, once there is room again.
// - FD_ACCEPT when a connection waits; again only after an accept.
// - FD_CONNECT once, when a connect completes, with its error.
// - FD_CLOSE once, with 0 for a graceful close or the error (WSAECONNRESET ...), and
//   only after the data before it has been read (while FD_READ is selected).
// - FD_OOB when urgent data waits; again after a recv with MSG_OOB.
// A new call replaces the previous selection: notifications of the previous one not
// yet delivered are dropped, and conditions that already hold are reported afresh
// (so pausing with mask 0 and selecting the mask again resumes). `event` 0 (or msg
// 0) cancels; the socket stays non-blocking. Notifications are delivered through the
// window's queue and dropped when the socket has been closed or re-selected since; an
// FD_READ whose data was read meanwhile is dropped as well (the next data reports
// afresh), so a delivered FD_READ always has something to read or the end to see.
int WSAAsyncSelect(SOCKET s, HWND hwnd, UINT msg, long event);

// --- Conversions ---------------------------------------------------------------------------

// Classic dotted notation: 1 to 4 parts, each decimal, octal (leading 0) or hex (0x);
// in a.b the b part fills 24 bits, in a.b.c the c part 16 bits. Text after the
// address must begin with white space. Anything else, an empty text or null gives
// INADDR_NONE, which is also the answer for "255.255.255.255" (callers tell the two
// apart by the text). Result in network order.
in_addr_t inet_addr(const char* cp);
// Dotted text of the address, in per-thread storage valid until the thread's next call.
char* inet_ntoa(in_addr in);

uint16_t htons(uint16_t hostshort);
uint16_t ntohs(uint16_t netshort);
uint32_t htonl(uint32_t hostlong);
uint32_t ntohl(uint32_t netlong);

// --- Blocking lookups ----------------------------------------------------------------------

// The host's name; WSAEFAULT when it does not fit in namelen bytes with its NUL.
int gethostname(char* name, int namelen);
// Dotted names resolve without asking the resolver; "" means this host. Null when
// not found (last error WSAHOST_NOT_FOUND, WSATRY_AGAIN, WSANO_RECOVERY, WSANO_DATA).
const HOSTENT* gethostbyname(const char* name);
// `proto` may be null (any protocol). Null with WSANO_DATA when unknown.
const SERVENT* getservbyname(const char* name, const char* proto);
// Null with WSANO_DATA when unknown.
const PROTOENT* getprotobyname(const char* name);

// --- Asynchronous lookups ------------------------------------------------------------------

// Starts a lookup on a resolver thread and returns its handle (never 0 on success,
// never reused). When it ends, message `msg` goes to `hwnd` with wParam = the handle
// and lParam = WSAMAKEASYNCREPLY(length the entry needs, error); on success the
// entry has been stored in *buffer just before the message, on the window's thread.
// An entry that would not fit in `buflen` bytes in WinSock's layout ends with
// WSAENOBUFS and leaves the buffer alone. Dotted names resolve without a thread (the
// message still comes through the queue). A null buffer, empty name or hwnd 0: 0
// with WSAEINVAL (WSAEFAULT for the buffer).
ASYNCHANDLE WSAAsyncGetHostByName(HWND hwnd, UINT msg, const char* name, std::shared_ptr<HOSTENT> buffer,
                                  int buflen = MAXGETHOSTSTRUCT);
// Reverse lookup of `len` bytes at `addr` (an IPv4 address in network order, len 4,
// type AF_INET; other types: 0 with WSAEAFNOSUPPORT). The entry's h_name is the name
// found and h_addr_list holds the address asked about.
ASYNCHANDLE WSAAsyncGetHostByAddr(HWND hwnd, UINT msg, const char* addr, int len, int type,
                                  std::shared_ptr<HOSTENT> buffer, int buflen = MAXGETHOSTSTRUCT);
// Cancels any handle ever issued, running or finished: always 0 (success), and nothing
// is delivered for it afterwards. A handle that was never issued: SOCKET_ERROR with
// WSAEINVAL.
int WSACancelAsyncRequest(ASYNCHANDLE request);

// --- Resolver seam ---------------------------------------------------------------------------

// What the lookups ask of a name service. Called on resolver threads (and on the
// caller's thread for gethostbyname); must be thread-safe. Returns 0 and fills
// `entry`, or a WinSock lookup error (WSAHOST_NOT_FOUND ...).
class IResolver {
 public:
  virtual ~IResolver() = default;
  virtual int ResolveName(const std::string& name, HOSTENT& entry) = 0;
  virtual int ResolveAddr(in_addr addr, HOSTENT& entry) = 0;
};

// The system resolver: getaddrinfo (IPv4 only) and getnameinfo.
class TSystemResolver final : public IResolver {
 public:
  int ResolveName(const std::string& name, HOSTENT& entry) override;
  int ResolveAddr(in_addr addr, HOSTENT& entry) override;
};

// Replaces the resolver (null restores the system one). Lookups already running keep
// the resolver they started with (it is kept alive until they end).
void SetResolver(std::shared_ptr<IResolver> resolver);
std::shared_ptr<IResolver> CurrentResolver();

// --- Watcher seam (tests) -------------------------------------------------------------------

// The moments at which a test may hold the readiness machinery of one socket, to let
// the peer act in a window that is otherwise a few instructions wide:
// - kWoken: the watcher thread has been woken for the socket and has not yet taken
//   the socket's lock (fd is -1 here). It is woken only for what the last look at the
//   socket left to come: when a call's own look (connect's, recv's ...) already
//   found the condition, this point may never be reached for it;
// - kPolled: the socket's readiness has just been read, nothing posted yet;
// - kEvaluated: its notifications are posted, the watch not yet re-armed.
// kPolled and kEvaluated run on whichever thread looks at the socket (the watcher,
// or the caller of connect, recv, send or WSAAsyncSelect) with the socket's lock
// held: the hook may use the descriptor with plain system calls but must call
// nothing of this interface.
enum class TWatchPoint { kWoken, kPolled, kEvaluated };
using TWatchHook = std::function<void(TWatchPoint point, SOCKET s, int fd)>;
// Installs the hook (an empty function removes it).
void SetWatchHook(TWatchHook hook);

// --- Diagnostics ---------------------------------------------------------------------------

// Sockets currently open through the shim (tests check for leaks with it).
size_t WSAOpenSocketCount();
// Lookups issued and neither delivered nor cancelled.
size_t WSAPendingLookupCount();

}  // namespace platform
