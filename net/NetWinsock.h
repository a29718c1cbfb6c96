// The socket library's door to the sockets interface: one stub per call, bound
// by name on first use, with the interface started on the first binding and shut
// down again when the last socket object goes away. Owns the process-wide user
// count, the requested version and the two locks of the socket library.
#pragma once

#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>

#include "foundation/Exception.h"
#include "platform/WinSock.h"

namespace quarrion {

// Raised by all socket code: the binding here, the socket component and the
// address resolution routines.
class ESocketException : public Exception {
 public:
  using Exception::Exception;
};

// --- Binding state ---------------------------------------------------------------------

// Guards loading, binding, unloading and the user count. Re-entrant.
std::recursive_mutex& WinsockLock();
// Guards the registration of the sockets' window class. Taken only while
// WinsockLock is held or alone, never the other way round.
std::mutex& WindowClassLock();

// Ensures the interface is loaded and started (an empty name) and binds `name`.
// Returns the entry's index in the binding table, -1 for an empty name. Raises
// ESocketException when starting fails or the name is unknown.
int LoadWinsockProc(std::string_view name);
// The same for the second library's entries (WSAIoctl); loads the first one before.
int LoadWinsock2Proc(std::string_view name);
// With no users left and the interface loaded: cleans it up and empties every
// entry, so the next call loads and starts it again.
void UnloadWinsock();
void IncWinsockUsers();
void DecWinsockUsers();
int WinsockUsers();

// The version asked of the next start-up (low byte major, high byte minor).
uint8_t ReqVerLowValue();
uint8_t ReqVerHighValue();
// Stores a new version byte; false (nothing stored) while the interface is loaded
// and the value differs from the current one.
bool StoreReqVerLow(uint8_t value);
bool StoreReqVerHigh(uint8_t value);

// For tests and diagnostics.
bool IsWinsockLoaded();
bool IsWinsock2Loaded();
bool IsWinsockProcBound(std::string_view name);
const platform::WSADATA& WinsockData();

// The sockets' window class: registered by the first socket that needs it while
// sockets exist, unregistered when the last one is destroyed.
bool IsSocketWindowClassRegistered();
void RegisterSocketWindowClass();    // caller holds WindowClassLock
void UnregisterSocketWindowClass();  // caller holds WindowClassLock

// --- Guarded calls ---------------------------------------------------------------------
// They hold one more user while they run, so another thread destroying the last
// socket cannot unload the interface under them.
int LockedGetHostName(char* name, int len);
int LockedGetSockOpt(platform::SOCKET s, int level, int optname, char* optval, int* optlen);
uint16_t LockedNtohs(uint16_t netshort);
std::string LockedInetNtoa(in_addr in);
uint32_t LockedHtonl(uint32_t hostlong);

// --- Stubs -------------------------------------------------------------------------------
// Every call of the socket library (and of the HTTP and FTP clients) goes through
// these: each binds its entry on first use, then calls through.
namespace winsock {

int WSAStartup(uint16_t versionRequested, platform::WSADATA* data);
int WSACleanup();
void WSASetLastError(int error);
int WSAGetLastError();
int WSACancelAsyncRequest(platform::ASYNCHANDLE request);
platform::ASYNCHANDLE WSAAsyncGetHostByName(platform::HWND hwnd, platform::UINT msg, const char* name,
                                            std::shared_ptr<platform::HOSTENT> buffer, int buflen);
platform::ASYNCHANDLE WSAAsyncGetHostByAddr(platform::HWND hwnd, platform::UINT msg, const char* addr,
                                            int len, int type, std::shared_ptr<platform::HOSTENT> buffer,
                                            int buflen);
int WSAAsyncSelect(platform::SOCKET s, platform::HWND hwnd, platform::UINT msg, long event);
const platform::SERVENT* getservbyname(const char* name, const char* proto);
const platform::PROTOENT* getprotobyname(const char* name);
const platform::HOSTENT* gethostbyname(const char* name);
int gethostname(char* name, int namelen);
platform::SOCKET socket(int af, int type, int protocol);
int shutdown(platform::SOCKET s, int how);
int setsockopt(platform::SOCKET s, int level, int optname, const char* optval, int optlen);
int getsockopt(platform::SOCKET s, int level, int optname, char* optval, int* optlen);
int sendto(platform::SOCKET s, const char* buf, int len, int flags, const sockaddr* to, int tolen);
int send(platform::SOCKET s, const char* buf, int len, int flags);
uint16_t ntohs(uint16_t netshort);
int listen(platform::SOCKET s, int backlog);
int ioctlsocket(platform::SOCKET s, long cmd, unsigned long* argp);
std::string inet_ntoa(in_addr in);
in_addr_t inet_addr(const char* cp);
uint16_t htons(uint16_t hostshort);
uint32_t htonl(uint32_t hostlong);
int getsockname(platform::SOCKET s, sockaddr* name, int* namelen);
int getpeername(platform::SOCKET s, sockaddr* name, int* namelen);
int connect(platform::SOCKET s, const sockaddr* name, int namelen);
int closesocket(platform::SOCKET s);
int bind(platform::SOCKET s, const sockaddr* name, int namelen);
platform::SOCKET accept(platform::SOCKET s, sockaddr* addr, int* addrlen);
int recv(platform::SOCKET s, char* buf, int len, int flags);
int recvfrom(platform::SOCKET s, char* buf, int len, int flags, sockaddr* from, int* fromlen);
int WSAIoctl(platform::SOCKET s, uint32_t ioControlCode, void* inBuffer, uint32_t inBufferLen,
             void* outBuffer, uint32_t outBufferLen, uint32_t* bytesReturned);

}  // namespace winsock
}  // namespace quarrion
