/*
 * Binds a fixed table of socket-library entries by name on first use and tracks the start-up and
 * clean-up state of the socket interface. Each stub in the winsock namespace calls Need, which
 * reads an atomic per-entry flag and, only when it is clear, calls LoadWinsockProc, or
 * LoadWinsock2Proc for the one second-library entry, under the recursive lock. The first load
 * starts the interface with the requested version bytes and registers Finalize with atexit. A user
 * count, raised by IncWinsockUsers and TUserGuard, holds UnloadWinsock off; unloading runs
 * clean-up and clears every flag, so the next stub call binds and starts again.
 */
#include "net/NetWinsock.h"

#include <array>
#include <atomic>
#include <cstdlib>

namespace quarrion {
namespace {

// These library names appear only in exception messages here; look-ups go by entry name through
// FindProc.
constexpr const char* kWsock32 = "wsock32.dll";
constexpr const char* kWs2_32 = "ws2_32.dll";
// What a failed look-up of a name reports as its system error.
constexpr int kProcNotFound = 127;

// The binding table: every entry the library reaches, by name. The last one lives
// in the second library.
enum TProc : int {
  pWSAStartup,
  pWSACleanup,
  pWSASetLastError,
  pWSAGetLastError,
  pWSACancelAsyncRequest,
  pWSAAsyncGetHostByName,
  pWSAAsyncGetHostByAddr,
  pWSAAsyncSelect,
  pgetservbyname,
  pgetprotobyname,
  pgethostbyname,
  pgethostname,
  psocket,
  pshutdown,
  psetsockopt,
  pgetsockopt,
  psendto,
  psend,
  pntohs,
  plisten,
  pioctlsocket,
  pinet_ntoa,
  pinet_addr,
  phtons,
  phtonl,
  pgetsockname,
  pgetpeername,
  pconnect,
  pclosesocket,
  pbind,
  paccept,
  precv,
  precvfrom,
  // Marks the split between the two libraries: there are 33 first-library entries (indices 0 to
  // 32), so kWsock32Count is 33. pWSAIoctl shares that value, which makes it the only index in
  // [kWsock32Count, kProcCount), and kProcCount is 34.
  kWsock32Count,
  pWSAIoctl = kWsock32Count,
  kProcCount
};

// Must stay in TProc order, because FindProc returns the array position and callers use it
// directly as the TProc index into bound.
constexpr std::array<const char*, kProcCount> kProcNames = {"WSAStartup",
                                                            "WSACleanup",
                                                            "WSASetLastError",
                                                            "WSAGetLastError",
                                                            "WSACancelAsyncRequest",
                                                            "WSAAsyncGetHostByName",
                                                            "WSAAsyncGetHostByAddr",
                                                            "WSAAsyncSelect",
                                                            "getservbyname",
                                                            "getprotobyname",
                                                            "gethostbyname",
                                                            "gethostname",
                                                            "socket",
                                                            "shutdown",
                                                            "setsockopt",
                                                            "getsockopt",
                                                            "sendto",
                                                            "send",
                                                            "ntohs",
                                                            "listen",
                                                            "ioctlsocket",
                                                            "inet_ntoa",
                                                            "inet_addr",
                                                            "htons",
                                                            "htonl",
                                                            "getsockname",
                                                            "getpeername",
                                                            "connect",
                                                            "closesocket",
                                                            "bind",
                                                            "accept",
                                                            "recv",
                                                            "recvfrom",
                                                            "WSAIoctl"};

struct TBindingState {
  // Recursive because LoadWinsock2Proc calls LoadWinsockProc and Finalize calls UnloadWinsock
  // while already holding it.
  std::recursive_mutex winsockLock;
  std::mutex windowClassLock;
  // Sockets and guarded calls in progress; UnloadWinsock does nothing unless this is exactly 0.
  int users = 0;
  // Requested version bytes, 1.1 by default; StoreReqVerLow and StoreReqVerHigh can change them
  // only while the first library is not loaded.
  uint8_t reqVerLow = 1;
  uint8_t reqVerHigh = 1;
  // Set before the start-up call, so a failed start still counts as loaded.
  bool wsock32Loaded = false;
  // True only after a successful start-up; UnloadWinsock calls WSACleanup only when this is set.
  bool wsock32Started = false;
  bool ws2Loaded = false;
  bool finalizerRegistered = false;
  bool windowClassRegistered = false;
  platform::WSADATA data{};
  // Atomic so Need can test an entry without taking winsockLock; each flag is stored with release
  // and read with acquire.
  std::array<std::atomic<bool>, kProcCount> bound{};
};

TBindingState& State() {
  // Never destroyed: sockets living in other static objects may still reach the
  // binding while the program ends.
  static TBindingState* state = new TBindingState();
  return *state;
}

// The unit's finalization: with no socket left, the interface is shut down. Run
// from atexit, registered after the first start-up, so it runs before the
// interface's own statics go away.
void Finalize() {
  // Finalize runs UnloadWinsock only when no user remains.
  TBindingState& st = State();
  std::lock_guard<std::recursive_mutex> lock(st.winsockLock);
  if (st.users < 1) UnloadWinsock();
}

// Linear search over the half-open range [first, last), returning the index or -1. For example,
// "WSAIoctl" searched over 0..33 gives -1, so LoadWinsockProc throws for it.
int FindProc(std::string_view name, int first, int last) {
  for (int i = first; i < last; ++i)
    if (name == kProcNames[static_cast<size_t>(i)]) return i;
  return -1;
}

// Binds an entry on first use; after that the stub only reads the flag.
inline void Need(TProc proc) {
  // Fast path: once an entry is bound, each later call costs one atomic load and no lock.
  if (State().bound[proc].load(std::memory_order_acquire)) return;
  // Only pWSAIoctl is looked up through the second-library path; every other entry goes through
  // LoadWinsockProc.
  if (proc == pWSAIoctl)
    LoadWinsock2Proc(kProcNames[proc]);
  else
    LoadWinsockProc(kProcNames[proc]);
}

}  // namespace

std::recursive_mutex& WinsockLock() {
  return State().winsockLock;
}
std::mutex& WindowClassLock() {
  return State().windowClassLock;
}

// Starts the interface on the first call after a load or unload, then marks the named
// first-library entry bound and returns its index.
int LoadWinsockProc(std::string_view name) {
  TBindingState& st = State();
  std::lock_guard<std::recursive_mutex> lock(st.winsockLock);
  if (!st.wsock32Loaded) {
    st.wsock32Loaded = true;
    // Low byte is the minor part and high byte the major part: low 2 and high 2 give 0x0202, and
    // the defaults give 0x0101.
    const uint16_t version = static_cast<uint16_t>(st.reqVerLow | (st.reqVerHigh << 8));
    const int rc = platform::WSAStartup(version, &st.data);
    if (rc != 0) {
      // Loaded but not started: later calls fail with "not initialised" until the
      // binding is unloaded and the version is changed.
      throw ESocketException(std::string(kWsock32) + ": WSAStartup error #" + std::to_string(rc));
    }
    st.wsock32Started = true;
    // This flag is never cleared, so Finalize is registered with atexit once even across several
    // unload and reload cycles.
    if (!st.finalizerRegistered) {
      st.finalizerRegistered = true;
      std::atexit(Finalize);
    }
  }
  // An empty name only ensures start-up and binds nothing; LoadWinsock2Proc relies on this.
  if (name.empty()) return -1;
  const int index = FindProc(name, 0, kWsock32Count);
  // Second-library names fall outside this range and also throw here.
  if (index < 0)
    throw ESocketException("Procedure " + std::string(name) + " not found in " + kWsock32 + " Error #" +
                           std::to_string(kProcNotFound));
  st.bound[static_cast<size_t>(index)].store(true, std::memory_order_release);
  return index;
}

// Ensures the first library is started, then binds the named second-library entry. If start-up
// throws, ws2Loaded stays false.
int LoadWinsock2Proc(std::string_view name) {
  TBindingState& st = State();
  std::lock_guard<std::recursive_mutex> lock(st.winsockLock);
  if (!st.ws2Loaded) {
    LoadWinsockProc("");
    st.ws2Loaded = true;
  }
  const int index = FindProc(name, kWsock32Count, kProcCount);
  if (index < 0)
    throw ESocketException("Procedure " + std::string(name) + " not found in " + kWs2_32 + " Error #" +
                           std::to_string(kProcNotFound));
  st.bound[static_cast<size_t>(index)].store(true, std::memory_order_release);
  return index;
}

// Clean-up runs only when the interface is loaded and the user count is exactly 0; otherwise this
// returns with nothing changed.
void UnloadWinsock() {
  TBindingState& st = State();
  std::lock_guard<std::recursive_mutex> lock(st.winsockLock);
  if (!st.wsock32Loaded || st.users != 0) return;
  if (st.wsock32Started) platform::WSACleanup();
  st.wsock32Started = false;
  if (st.ws2Loaded) {
    st.ws2Loaded = false;
    st.bound[pWSAIoctl].store(false, std::memory_order_release);
  }
  st.wsock32Loaded = false;
  // Clearing every flag sends the next stub call back through Need, which restarts the interface
  // with the version bytes current at that time.
  for (auto& entry : st.bound) entry.store(false, std::memory_order_release);
}

void IncWinsockUsers() {
  std::lock_guard<std::recursive_mutex> lock(WinsockLock());
  ++State().users;
}

void DecWinsockUsers() {
  std::lock_guard<std::recursive_mutex> lock(WinsockLock());
  --State().users;
}

int WinsockUsers() {
  std::lock_guard<std::recursive_mutex> lock(WinsockLock());
  return State().users;
}

uint8_t ReqVerLowValue() {
  std::lock_guard<std::recursive_mutex> lock(WinsockLock());
  return State().reqVerLow;
}

uint8_t ReqVerHighValue() {
  std::lock_guard<std::recursive_mutex> lock(WinsockLock());
  return State().reqVerHigh;
}

// Returns true when the value is unchanged, even while loaded. Returns false only when the value
// differs and the interface is loaded; call UnloadWinsock first to change it.
bool StoreReqVerLow(uint8_t value) {
  std::lock_guard<std::recursive_mutex> lock(WinsockLock());
  TBindingState& st = State();
  if (st.reqVerLow == value) return true;
  if (st.wsock32Loaded) return false;
  st.reqVerLow = value;
  return true;
}

bool StoreReqVerHigh(uint8_t value) {
  std::lock_guard<std::recursive_mutex> lock(WinsockLock());
  TBindingState& st = State();
  if (st.reqVerHigh == value) return true;
  if (st.wsock32Loaded) return false;
  st.reqVerHigh = value;
  return true;
}

bool IsWinsockLoaded() {
  std::lock_guard<std::recursive_mutex> lock(WinsockLock());
  return State().wsock32Loaded;
}

bool IsWinsock2Loaded() {
  std::lock_guard<std::recursive_mutex> lock(WinsockLock());
  return State().ws2Loaded;
}

// Searches both libraries' ranges without taking the lock; an unknown name gives false.
bool IsWinsockProcBound(std::string_view name) {
  const int index = FindProc(name, 0, kProcCount);
  return index >= 0 && State().bound[static_cast<size_t>(index)].load(std::memory_order_acquire);
}

const platform::WSADATA& WinsockData() {
  return State().data;
}

bool IsSocketWindowClassRegistered() {
  std::lock_guard<std::mutex> lock(WindowClassLock());
  return State().windowClassRegistered;
}

void RegisterSocketWindowClass() {
  State().windowClassRegistered = true;
}
void UnregisterSocketWindowClass() {
  State().windowClassRegistered = false;
}

namespace {
// One more user for the length of a guarded call, whatever happens inside it.
struct TUserGuard {
  // The destructor also runs when the wrapped call throws, so the count always returns to its
  // earlier value, and UnloadWinsock and Finalize do nothing while the call runs.
  TUserGuard() { IncWinsockUsers(); }
  ~TUserGuard() { DecWinsockUsers(); }
  TUserGuard(const TUserGuard&) = delete;
  TUserGuard& operator=(const TUserGuard&) = delete;
};
}  // namespace

// Each Locked wrapper holds a user for the length of one stub call. The stub may bind its entry,
// or start the interface, on first use.
int LockedGetHostName(char* name, int len) {
  TUserGuard guard;
  return winsock::gethostname(name, len);
}

int LockedGetSockOpt(platform::SOCKET s, int level, int optname, char* optval, int* optlen) {
  TUserGuard guard;
  return winsock::getsockopt(s, level, optname, optval, optlen);
}

uint16_t LockedNtohs(uint16_t netshort) {
  TUserGuard guard;
  return winsock::ntohs(netshort);
}

// Returns an owned copy of the text, so the caller does not depend on the library's own buffer.
std::string LockedInetNtoa(in_addr in) {
  TUserGuard guard;
  return winsock::inet_ntoa(in);
}

uint32_t LockedHtonl(uint32_t hostlong) {
  TUserGuard guard;
  return winsock::htonl(hostlong);
}

namespace winsock {

// Each stub binds its entry through Need and then forwards to the platform call. Need throws
// ESocketException if the first start-up fails. On first use, Need's own start-up runs before this
// call, so this call is a second start-up.
int WSAStartup(uint16_t versionRequested, platform::WSADATA* data) {
  Need(pWSAStartup);
  return platform::WSAStartup(versionRequested, data);
}
int WSACleanup() {
  Need(pWSACleanup);
  return platform::WSACleanup();
}
void WSASetLastError(int error) {
  Need(pWSASetLastError);
  platform::WSASetLastError(error);
}
int WSAGetLastError() {
  Need(pWSAGetLastError);
  return platform::WSAGetLastError();
}
int WSACancelAsyncRequest(platform::ASYNCHANDLE request) {
  Need(pWSACancelAsyncRequest);
  return platform::WSACancelAsyncRequest(request);
}
// The result buffer is moved into the platform call, which then holds a share of it.
platform::ASYNCHANDLE WSAAsyncGetHostByName(platform::HWND hwnd, platform::UINT msg, const char* name,
                                            std::shared_ptr<platform::HOSTENT> buffer, int buflen) {
  Need(pWSAAsyncGetHostByName);
  return platform::WSAAsyncGetHostByName(hwnd, msg, name, std::move(buffer), buflen);
}
platform::ASYNCHANDLE WSAAsyncGetHostByAddr(platform::HWND hwnd, platform::UINT msg, const char* addr,
                                            int len, int type, std::shared_ptr<platform::HOSTENT> buffer,
                                            int buflen) {
  Need(pWSAAsyncGetHostByAddr);
  return platform::WSAAsyncGetHostByAddr(hwnd, msg, addr, len, type, std::move(buffer), buflen);
}
int WSAAsyncSelect(platform::SOCKET s, platform::HWND hwnd, platform::UINT msg, long event) {
  Need(pWSAAsyncSelect);
  return platform::WSAAsyncSelect(s, hwnd, msg, event);
}
const platform::SERVENT* getservbyname(const char* name, const char* proto) {
  Need(pgetservbyname);
  return platform::getservbyname(name, proto);
}
const platform::PROTOENT* getprotobyname(const char* name) {
  Need(pgetprotobyname);
  return platform::getprotobyname(name);
}
const platform::HOSTENT* gethostbyname(const char* name) {
  Need(pgethostbyname);
  return platform::gethostbyname(name);
}
int gethostname(char* name, int namelen) {
  Need(pgethostname);
  return platform::gethostname(name, namelen);
}
platform::SOCKET socket(int af, int type, int protocol) {
  Need(psocket);
  return platform::socket(af, type, protocol);
}
int shutdown(platform::SOCKET s, int how) {
  Need(pshutdown);
  return platform::shutdown(s, how);
}
int setsockopt(platform::SOCKET s, int level, int optname, const char* optval, int optlen) {
  Need(psetsockopt);
  return platform::setsockopt(s, level, optname, optval, optlen);
}
int getsockopt(platform::SOCKET s, int level, int optname, char* optval, int* optlen) {
  Need(pgetsockopt);
  return platform::getsockopt(s, level, optname, optval, optlen);
}
int sendto(platform::SOCKET s, const char* buf, int len, int flags, const sockaddr* to, int tolen) {
  Need(psendto);
  return platform::sendto(s, buf, len, flags, to, tolen);
}
int send(platform::SOCKET s, const char* buf, int len, int flags) {
  Need(psend);
  return platform::send(s, buf, len, flags);
}
uint16_t ntohs(uint16_t netshort) {
  Need(pntohs);
  return platform::ntohs(netshort);
}
int listen(platform::SOCKET s, int backlog) {
  Need(plisten);
  return platform::listen(s, backlog);
}
int ioctlsocket(platform::SOCKET s, long cmd, unsigned long* argp) {
  Need(pioctlsocket);
  return platform::ioctlsocket(s, cmd, argp);
}
std::string inet_ntoa(in_addr in) {
  Need(pinet_ntoa);
  const char* text = platform::inet_ntoa(in);
  // A null result from the platform call becomes an empty string.
  return text ? std::string(text) : std::string();
}
in_addr_t inet_addr(const char* cp) {
  Need(pinet_addr);
  return platform::inet_addr(cp);
}
uint16_t htons(uint16_t hostshort) {
  Need(phtons);
  return platform::htons(hostshort);
}
uint32_t htonl(uint32_t hostlong) {
  Need(phtonl);
  return platform::htonl(hostlong);
}
int getsockname(platform::SOCKET s, sockaddr* name, int* namelen) {
  Need(pgetsockname);
  return platform::getsockname(s, name, namelen);
}
int getpeername(platform::SOCKET s, sockaddr* name, int* namelen) {
  Need(pgetpeername);
  return platform::getpeername(s, name, namelen);
}
int connect(platform::SOCKET s, const sockaddr* name, int namelen) {
  Need(pconnect);
  return platform::connect(s, name, namelen);
}
int closesocket(platform::SOCKET s) {
  Need(pclosesocket);
  return platform::closesocket(s);
}
int bind(platform::SOCKET s, const sockaddr* name, int namelen) {
  Need(pbind);
  return platform::bind(s, name, namelen);
}
platform::SOCKET accept(platform::SOCKET s, sockaddr* addr, int* addrlen) {
  Need(paccept);
  return platform::accept(s, addr, addrlen);
}
int recv(platform::SOCKET s, char* buf, int len, int flags) {
  Need(precv);
  return platform::recv(s, buf, len, flags);
}
int recvfrom(platform::SOCKET s, char* buf, int len, int flags, sockaddr* from, int* fromlen) {
  Need(precvfrom);
  return platform::recvfrom(s, buf, len, flags, from, fromlen);
}
int WSAIoctl(platform::SOCKET s, uint32_t ioControlCode, void* inBuffer, uint32_t inBufferLen,
             void* outBuffer, uint32_t outBufferLen, uint32_t* bytesReturned) {
  // This entry alone goes through LoadWinsock2Proc, which first makes sure the first library is
  // started.
  Need(pWSAIoctl);
  return platform::WSAIoctl(s, ioControlCode, inBuffer, inBufferLen, outBuffer, outBufferLen, bytesReturned);
}

}  // namespace winsock
}  // namespace quarrion
