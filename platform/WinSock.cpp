#include "platform/WinSock.h"

#include <cerrno>

namespace platform {

namespace {
thread_local int lastError = 0;
}  // namespace

int WSAStartup(uint16_t, WSADATA*) {
  return WSASYSNOTREADY;
}
int WSACleanup() {
  lastError = WSANOTINITIALISED;
  return SOCKET_ERROR;
}
int WSAStartupCount() {
  return 0;
}
int WSAGetLastError() {
  return lastError;
}
void WSASetLastError(int error) {
  lastError = error;
}
int WSAErrorFromErrno(int err) {
  return err == 0 ? 0 : WSAEINVAL;
}
int WSAErrorFromEai(int) {
  return WSANO_RECOVERY;
}
SOCKET socket(int, int, int) {
  lastError = WSANOTINITIALISED;
  return INVALID_SOCKET;
}
int bind(SOCKET, const sockaddr*, int) {
  return SOCKET_ERROR;
}
int listen(SOCKET, int) {
  return SOCKET_ERROR;
}
SOCKET accept(SOCKET, sockaddr*, int*) {
  return INVALID_SOCKET;
}
int connect(SOCKET, const sockaddr*, int) {
  return SOCKET_ERROR;
}
int send(SOCKET, const char*, int, int) {
  return SOCKET_ERROR;
}
int sendto(SOCKET, const char*, int, int, const sockaddr*, int) {
  return SOCKET_ERROR;
}
int recv(SOCKET, char*, int, int) {
  return SOCKET_ERROR;
}
int recvfrom(SOCKET, char*, int, int, sockaddr*, int*) {
  return SOCKET_ERROR;
}
int shutdown(SOCKET, int) {
  return SOCKET_ERROR;
}
int closesocket(SOCKET) {
  return SOCKET_ERROR;
}
int setsockopt(SOCKET, int, int, const char*, int) {
  return SOCKET_ERROR;
}
int getsockopt(SOCKET, int, int, char*, int*) {
  return SOCKET_ERROR;
}
int getsockname(SOCKET, sockaddr*, int*) {
  return SOCKET_ERROR;
}
int getpeername(SOCKET, sockaddr*, int*) {
  return SOCKET_ERROR;
}
int ioctlsocket(SOCKET, long, unsigned long*) {
  return SOCKET_ERROR;
}
int WSAIoctl(SOCKET, uint32_t, void*, uint32_t, void*, uint32_t, uint32_t*, void*, void*) {
  return SOCKET_ERROR;
}
int WSAAsyncSelect(SOCKET, HWND, UINT, long) {
  return SOCKET_ERROR;
}
in_addr_t inet_addr(const char*) {
  return INADDR_NONE;
}
char* inet_ntoa(in_addr) {
  static thread_local char buf[16] = {};
  return buf;
}
uint16_t htons(uint16_t v) {
  return ::htons(v);
}
uint16_t ntohs(uint16_t v) {
  return ::ntohs(v);
}
uint32_t htonl(uint32_t v) {
  return ::htonl(v);
}
uint32_t ntohl(uint32_t v) {
  return ::ntohl(v);
}
int gethostname(char*, int) {
  return SOCKET_ERROR;
}
const HOSTENT* gethostbyname(const char*) {
  return nullptr;
}
const SERVENT* getservbyname(const char*, const char*) {
  return nullptr;
}
const PROTOENT* getprotobyname(const char*) {
  return nullptr;
}
ASYNCHANDLE WSAAsyncGetHostByName(HWND, UINT, const char*, std::shared_ptr<HOSTENT>, int) {
  return 0;
}
ASYNCHANDLE WSAAsyncGetHostByAddr(HWND, UINT, const char*, int, int, std::shared_ptr<HOSTENT>, int) {
  return 0;
}
int WSACancelAsyncRequest(ASYNCHANDLE) {
  return SOCKET_ERROR;
}
int TSystemResolver::ResolveName(const std::string&, HOSTENT&) {
  return WSANO_RECOVERY;
}
int TSystemResolver::ResolveAddr(in_addr, HOSTENT&) {
  return WSANO_RECOVERY;
}
void SetResolver(std::shared_ptr<IResolver>) {}
std::shared_ptr<IResolver> CurrentResolver() {
  return nullptr;
}
size_t WSAOpenSocketCount() {
  return 0;
}
size_t WSAPendingLookupCount() {
  return 0;
}

}  // namespace platform
