// The remote-access (dial-up) services, bound by name at run time: the
// structures the program exchanges with them, their nine entry points, the
// notifications a dial sends and the error numbers it reports. The services
// are a shared library of ours (libquarrion-ras.so beside the program) that
// drives NetworkManager; this unit only loads and binds it, once per process.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace platform {

// A connection handle; 0 is none. 32 bits keep the table rows at their size.
using HRASCONN = uint32_t;

inline constexpr std::size_t kRasMaxEntryName = 256;
inline constexpr std::size_t kRasMaxDeviceType = 16;
inline constexpr std::size_t kRasMaxDeviceName = 128;
inline constexpr std::size_t kRasMaxPhoneNumber = 128;
inline constexpr std::size_t kRasMaxUserName = 256;
inline constexpr std::size_t kRasMaxPassword = 256;
inline constexpr std::size_t kRasMaxDomain = 15;

// One active connection.
struct TRasConn {
  uint32_t dwSize = sizeof(TRasConn);
  HRASCONN hrasconn = 0;
  char szEntryName[kRasMaxEntryName + 1] = {};
  char szDeviceType[kRasMaxDeviceType + 1] = {};
  char szDeviceName[kRasMaxDeviceName + 1] = {};
};

struct TRasConnStatus {
  uint32_t dwSize = sizeof(TRasConnStatus);
  uint32_t rasconnstate = 0;
  uint32_t dwError = 0;
  char szDeviceType[kRasMaxDeviceType + 1] = {};
  char szDeviceName[kRasMaxDeviceName + 1] = {};
};

// One phone-book entry.
struct TRasEntryName {
  uint32_t dwSize = sizeof(TRasEntryName);
  char szEntryName[kRasMaxEntryName + 1] = {};
};

struct TRasDialParams {
  uint32_t dwSize = sizeof(TRasDialParams);
  char szEntryName[kRasMaxEntryName + 1] = {};
  char szPhoneNumber[kRasMaxPhoneNumber + 1] = {};
  char szCallbackNumber[kRasMaxPhoneNumber + 1] = {};
  char szUserName[kRasMaxUserName + 1] = {};
  char szPassword[kRasMaxPassword + 1] = {};
  char szDomain[kRasMaxDomain + 1] = {};
};

// The sizes the program and the library agree on; a row of a different size
// is refused by the library (kRasErrorInvalidSize).
static_assert(sizeof(TRasConn) == 412);
static_assert(sizeof(TRasConnStatus) == 160);
static_assert(sizeof(TRasEntryName) == 264);
static_assert(sizeof(TRasDialParams) == 1052);
inline constexpr std::size_t kRasConnTableSize = 100;      // 41,200 bytes
inline constexpr std::size_t kRasEntryBufferBytes = 4224;  // 16 entries

// Connection states a dial passes through (the ones the library reports).
inline constexpr uint32_t kRasOpenPort = 0;
inline constexpr uint32_t kRasPortOpened = 1;
inline constexpr uint32_t kRasConnectDevice = 2;
inline constexpr uint32_t kRasDeviceConnected = 3;
inline constexpr uint32_t kRasAuthenticate = 5;
inline constexpr uint32_t kRasConnected = 8192;
inline constexpr uint32_t kRasDisconnected = 8193;

// Error numbers of the library.
inline constexpr uint32_t kRasErrorInvalidHandle = 6;
inline constexpr uint32_t kRasErrorNotSupported = 120;
inline constexpr uint32_t kRasErrorBufferTooSmall = 603;
inline constexpr uint32_t kRasErrorDisconnected = 619;  // the attempt ended; redialling is pointless
inline constexpr uint32_t kRasErrorEntryNotFound = 623;
inline constexpr uint32_t kRasErrorInvalidSize = 632;
inline constexpr uint32_t kRasErrorUserDisconnected = 631;
inline constexpr uint32_t kRasErrorDeviceError = 651;  // activation failed
inline constexpr uint32_t kRasErrorNoAnswer = 678;     // activation timed out
inline constexpr uint32_t kRasErrorServiceUnavailable = 711;

// The notifier a dial reports to, from a thread of the library: unMsg is
// always WM_RASDIALEVENT, then the state and the error (0 while all is well).
inline constexpr uint32_t WM_RASDIALEVENT = 0xCCCD;
using TRasDialFunc = void (*)(uint32_t unMsg, uint32_t state, uint32_t error);

// The nine entry points, by the names the library exports.
using TRasDialA = uint32_t (*)(const void* extensions, const char* phoneBook, const TRasDialParams* params,
                               uint32_t notifierType, TRasDialFunc notifier, HRASCONN* handle);
using TRasGetErrorStringA = uint32_t (*)(uint32_t error, char* buffer, uint32_t size);
using TRasHangUpA = uint32_t (*)(HRASCONN handle);
using TRasGetConnectStatusA = uint32_t (*)(HRASCONN handle, TRasConnStatus* status);
using TRasEnumConnectionsA = uint32_t (*)(TRasConn* table, uint32_t* bytes, uint32_t* count);
using TRasEnumEntriesA = uint32_t (*)(const char* reserved, const char* phoneBook, TRasEntryName* entries,
                                      uint32_t* bytes, uint32_t* count);
using TRasGetEntryDialParamsA = uint32_t (*)(const char* phoneBook, TRasDialParams* params,
                                             int32_t* passwordRetrieved);
using TRasEditPhonebookEntryA = uint32_t (*)(void* owner, const char* phoneBook, const char* entryName);
using TRasCreatePhonebookEntryA = uint32_t (*)(void* owner, const char* phoneBook);

// The bound entry points; valid while RasAvailable() is true.
struct TRasApi {
  TRasDialA RasDialA = nullptr;
  TRasGetErrorStringA RasGetErrorStringA = nullptr;
  TRasHangUpA RasHangUpA = nullptr;
  TRasGetConnectStatusA RasGetConnectStatusA = nullptr;
  TRasEnumConnectionsA RasEnumConnectionsA = nullptr;
  TRasEnumEntriesA RasEnumEntriesA = nullptr;
  TRasGetEntryDialParamsA RasGetEntryDialParamsA = nullptr;
  TRasEditPhonebookEntryA RasEditPhonebookEntryA = nullptr;
  TRasCreatePhonebookEntryA RasCreatePhonebookEntryA = nullptr;
};
const TRasApi& RasApi();

// The library's file name, and where the binding looks for it.
inline constexpr const char* kRasLibraryName = "libquarrion-ras.so";
// The library to load: the one set by SetRasLibraryPath, else
// $QUARRION_RAS_LIBRARY, else kRasLibraryName beside the program when it is
// there, else kRasLibraryName through the loader's search path.
std::string RasLibraryPath();
// For tests and tools: load another library (a fake service) from now on;
// "" goes back to the default. Takes effect at the next load.
void SetRasLibraryPath(const std::string& path);

// Loads the library and binds the nine names in order. False, doing nothing,
// when it is already loaded; false, with the load count left at 0, when the
// library or any entry point is missing. True when it is now loaded.
bool LoadRasApi();
// The services can be used: the library is loaded, or loads now.
bool RasAvailable();
// Frees the library; the next RasAvailable loads it again.
void UnloadRasApi();

}  // namespace platform
